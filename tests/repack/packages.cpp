/*
 * Builds repeatable test packages: a xorshift generator fills a vocabulary, text drawn from it
 * forms equal-sized runs, and an edited copy stands for the next release. Both are then compressed
 * through the shell.
 */
#include "packages.h"

#include "temp_dir.h"

#include <cstdlib>
#include <vector>

namespace {

struct words {
    uint32_t state;
    std::vector<std::string> vocabulary;
    // Setting the low bit keeps the state non-zero; xorshift would stay at zero forever.
    explicit words(uint32_t seed) : state(seed | 1)
    {
        for (int i = 0; i < 3000; ++i) {
            std::string word;
            for (uint32_t n = 2 + next() % 9; n > 0; --n)
                word.push_back(static_cast<char>('a' + next() % 26));
            vocabulary.push_back(word);
        }
    }
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Text of exactly size bytes.
    std::string text(size_t size)
    {
        std::string out;
        while (out.size() < size) {
            out += vocabulary[next() % vocabulary.size()];
            out += next() % 12 == 0 ? "\n" : " ";
        }
        // The loop can overshoot by part of a word, so the tail is cut.
        out.resize(size);
        return out;
    }
};

}  // namespace

std::string text_content(size_t files, size_t file_size, uint32_t seed)
{
    words w(seed);
    std::string content;
    for (size_t i = 0; i < files; ++i)
        content += w.text(file_size);
    return content;
}

std::string with_files_changed(std::string content, size_t file_size, size_t changed, uint32_t seed)
{
    words w(seed ^ 0x5bd1e995u);
    const size_t files = content.size() / file_size;
    for (size_t i = 0; i < changed; ++i) {
        // Spreads edits evenly: 2 of 200 files gives files 50 and 150.
        const size_t file = (i * 2 + 1) * files / (2 * changed);
        const size_t stretch = file_size / 8;
        // Replacing equal lengths keeps every later file at its offset.
        content.replace(file * file_size + file_size / 2, stretch, w.text(stretch));
    }
    return content;
}

std::string compressed_by(const std::filesystem::path &dir, const std::string &name, const std::string &content,
                          const std::string &command)
{
    const std::filesystem::path file = dir / name;
    // Releases may share a name, and gzip without -f won't overwrite an existing output.
    std::filesystem::remove(dir / (name + ".gz"));
    write_file(file, content);
    // The cd lets a command name its output relatively.
    const std::string line = "cd '" + dir.string() + "' && " + command + " '" + name + "'";
    if (std::system(line.c_str()) != 0)
        return "";
    return read_file(dir / (name + ".gz"));
}
