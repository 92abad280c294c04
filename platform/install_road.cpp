#include "platform/install_road.h"

road_choice choose_install_road(const char *, const std::string &)
{
    return {};
}

std::string road_choice::words() const
{
    return "only " + owner + " can upgrade this installation";
}
