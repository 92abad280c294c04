// The languages the window has catalogues for, as po/LINGUAS names them.
#pragma once

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> catalogue_languages()
{
    std::vector<std::string> all;
    std::ifstream list(std::string(SOURCE_DIR) + "/po/LINGUAS");
    for (std::string lang; std::getline(list, lang);)
        if (!lang.empty())
            all.push_back(lang);
    return all;
}
