// linetab EXECUTABLE SOURCE OUTPUT
//
// Reads the decoded DWARF line rows of EXECUTABLE (through objdump) and
// writes OUTPUT: a line table for the rows of SOURCE (matched by its file
// name), padded to the size of the program's .linetab section.  Rows of
// other files become boundaries (line 0), so an address in code that is not
// SOURCE's finds no line.  The file name is stored scrambled.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"

namespace {

constexpr uint8_t scramble_key = 0x5A;

struct Row {
    uint32_t address;
    uint32_t line;
};

std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: linetab EXECUTABLE SOURCE OUTPUT\n");
        return 2;
    }
    const std::string source = argv[2];
    const std::string command = std::string(OBJDUMP) + " --dwarf=decodedline '" + argv[1] + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        std::perror("linetab: objdump");
        return 1;
    }
    std::vector<Row> rows;
    char text[4096];
    while (std::fgets(text, sizeof text, pipe)) {
        char file[2048];
        char line[64];
        char address[64];
        if (std::sscanf(text, "%2047s %63s %63s", file, line, address) != 3)
            continue;
        if (std::strncmp(address, "0x", 2) != 0)
            continue;
        Row row{};
        row.address = static_cast<uint32_t>(std::strtoul(address, nullptr, 16));
        const bool ours = base_name(file) == source;
        row.line = ours && line[0] != '-' ? static_cast<uint32_t>(std::strtoul(line, nullptr, 10)) : 0;
        rows.push_back(row);
    }
    if (pclose(pipe) != 0) {
        std::fprintf(stderr, "linetab: objdump failed\n");
        return 1;
    }
    // By address; at one address a row of the file wins over a boundary, and
    // the later of two rows wins.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.address < b.address; });
    std::vector<Row> table;
    for (const Row& row : rows) {
        if (!table.empty() && table.back().address == row.address) {
            if (row.line != 0 || table.back().line == 0)
                table.back() = row;
            continue;
        }
        table.push_back(row);
    }
    // Drop rows that repeat the line of the row before them.
    std::vector<Row> compact;
    for (const Row& row : table) {
        if (!compact.empty() && compact.back().line == row.line)
            continue;
        compact.push_back(row);
    }
    if (std::none_of(compact.begin(), compact.end(), [](const Row& r) { return r.line != 0; })) {
        std::fprintf(stderr, "linetab: no line rows for %s (built without -g?)\n", source.c_str());
        return 1;
    }

    std::vector<uint8_t> blob(line_table_size, 0);
    LineTableHeader header{};
    std::memcpy(header.magic, "LINETAB1", 8);
    header.key = scramble_key;
    header.name_length = static_cast<uint32_t>(source.size());
    header.rows = static_cast<uint32_t>(compact.size());
    if (source.size() > 255 || line_row_at(header.name_length, compact.size()) > blob.size()) {
        std::fprintf(stderr, "linetab: %zu rows do not fit in %zu bytes\n", compact.size(), blob.size());
        return 1;
    }
    std::memcpy(blob.data(), &header, sizeof header);
    for (size_t i = 0; i < source.size(); ++i)
        blob[sizeof header + i] = static_cast<uint8_t>(source[i]) ^ scramble_key;
    for (size_t i = 0; i < compact.size(); ++i) {
        const LineRow out{compact[i].address, compact[i].line};
        std::memcpy(blob.data() + line_row_at(header.name_length, i), &out, sizeof out);
    }
    FILE* output = std::fopen(argv[3], "wb");
    if (!output || std::fwrite(blob.data(), 1, blob.size(), output) != blob.size() || std::fclose(output) != 0) {
        std::perror("linetab: output");
        return 1;
    }
    return 0;
}
