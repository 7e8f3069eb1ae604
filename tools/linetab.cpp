// linetab EXECUTABLE SOURCE OUTPUT
//
// Reads the DWARF line programs of EXECUTABLE (its .debug_line section) and
// writes OUTPUT: a line table for the rows of SOURCE (matched by its file
// name), padded to the size of the program's .linetab section.  Rows of
// other files become boundaries (line 0), so an address in code that is not
// SOURCE's finds no line.  The file name is stored scrambled.
//
// The executable is read as data: its ELF header says its word size and
// byte order (EI_CLASS, EI_DATA), the line programs are decoded here, and
// the table's numbers are written in the executable's byte order, which is
// the one the program's line_table_lookup reads them in.  So the build
// machine fills the table of a program built for any other machine.
//
// A Windows executable (PE/COFF, as MinGW-w64 links it) carries the same
// DWARF sections, under names longer than a section header holds, which
// the COFF string table keeps.  Its line rows hold addresses at the image
// base the executable was linked for; the table holds them as offsets from
// that base, which the program reads from the base it was loaded at.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"

namespace {

constexpr uint8_t scramble_key = 0x5A;

// The table is written field by field at these offsets; the records have
// no padding on any machine (four-byte fields, four-byte aligned at most).
static_assert(sizeof(LineTableHeader) == 20 && sizeof(LineRow) == 8);

const char* executable_name = "";

[[noreturn]] void fail(const char* what, const char* detail = "")
{
    std::fprintf(stderr, "linetab: %s: %s%s\n", executable_name, what, detail);
    std::exit(1);
}

struct Row {
    uint32_t address;
    uint32_t line;
};

// A window of the executable being read, in its byte order.  A read past
// the window's end ends the run: the file is damaged.
struct Cursor {
    const uint8_t* at;
    const uint8_t* end;
    bool big_endian;
};

const uint8_t* advance(Cursor& c, uint64_t n)
{
    if (n > static_cast<uint64_t>(c.end - c.at))
        fail("truncated ELF or DWARF data");
    const uint8_t* start = c.at;
    c.at += n;
    return start;
}

uint64_t take(Cursor& c, unsigned bytes)  // 1 to 8
{
    const uint8_t* p = advance(c, bytes);
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value |= uint64_t{p[c.big_endian ? bytes - 1 - i : i]} << (8 * i);
    return value;
}

uint64_t take_uleb(Cursor& c)
{
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t byte = *advance(c, 1);
        if (shift < 64)
            value |= uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0)
            return value;
    }
}

int64_t take_sleb(Cursor& c)
{
    uint64_t value = 0;
    unsigned shift = 0;
    uint8_t byte = 0;
    do {
        byte = *advance(c, 1);
        if (shift < 64)
            value |= uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40))
        value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
}

std::string take_string(Cursor& c)
{
    const void* zero = std::memchr(c.at, 0, static_cast<size_t>(c.end - c.at));
    if (!zero)
        fail("unterminated string in DWARF data");
    std::string text(reinterpret_cast<const char*>(c.at));
    c.at = static_cast<const uint8_t*>(zero) + 1;
    return text;
}

struct Section {
    std::string name;
    uint64_t flags;
    Cursor data;
};

// The sections with contents and the address that the code's addresses
// are counted from in the table (0 for ELF, whose position-independent
// executables are linked at 0; the image base for PE).
struct Image {
    std::vector<Section> sections;
    uint64_t base;
};

constexpr uint32_t sht_nobits = 8;
constexpr uint64_t shf_compressed = 0x800;

// A PE/COFF image's sections: the headers behind the DOS stub, a name of
// "/N" at offset N of the string table behind the symbols.
Image read_pe_sections(const std::vector<uint8_t>& file)
{
    const Cursor whole{file.data(), file.data() + file.size(), false};
    Cursor stub = whole;
    advance(stub, 0x3C);
    const uint64_t pe_at = take(stub, 4);
    Cursor header = whole;
    advance(header, pe_at);
    if (take(header, 4) != 0x00004550)  // "PE\0\0"
        fail("not a PE image");
    advance(header, 2);  // machine
    const uint64_t count = take(header, 2);
    advance(header, 4);  // time stamp
    const uint64_t symbols_at = take(header, 4);
    const uint64_t symbol_count = take(header, 4);
    const uint64_t optional_size = take(header, 2);
    advance(header, 2);  // characteristics
    Cursor optional = header;
    const uint64_t magic = take(optional, 2);
    if (magic != 0x10B && magic != 0x20B)
        fail("unknown PE optional header");
    advance(optional, magic == 0x20B ? 22 : 26);
    const uint64_t image_base = take(optional, magic == 0x20B ? 8 : 4);
    advance(header, optional_size);
    const uint64_t strings_at = symbols_at + symbol_count * 18;

    Image image{{}, image_base};
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* raw_name = advance(header, 8);
        std::string name(reinterpret_cast<const char*>(raw_name), strnlen(reinterpret_cast<const char*>(raw_name), 8));
        const uint64_t virtual_size = take(header, 4);
        advance(header, 4);  // virtual address
        const uint64_t raw_size = take(header, 4);
        const uint64_t raw_at = take(header, 4);
        advance(header, 16);  // relocations, line numbers, their counts, characteristics
        if (name.size() > 1 && name[0] == '/') {
            if (symbols_at == 0)
                fail("long section name without a string table");
            Cursor strings = whole;
            advance(strings, strings_at + std::strtoull(name.c_str() + 1, nullptr, 10));
            name = take_string(strings);
        }
        // The raw data is padded to the file alignment; the virtual size is
        // the section's own (0 in an object file, where the raw size is).
        const uint64_t size = virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
        Cursor data = whole;
        if (raw_at != 0) {
            advance(data, raw_at);
            const uint8_t* start = advance(data, size);
            data = Cursor{start, start + size, false};
        } else {
            data = Cursor{whole.at, whole.at, false};
        }
        image.sections.push_back(Section{name, 0, data});
    }
    return image;
}

// The executable's sections with contents.
Image read_sections(const std::vector<uint8_t>& file)
{
    if (file.size() >= 64 && file[0] == 'M' && file[1] == 'Z')
        return read_pe_sections(file);
    if (file.size() < 64 || std::memcmp(file.data(), "\177ELF", 4) != 0)
        fail("neither an ELF file nor a PE image");
    const uint8_t word_class = file[4];  // EI_CLASS: 1 32-bit, 2 64-bit
    const uint8_t byte_order = file[5];  // EI_DATA: 1 little-endian, 2 big-endian
    if ((word_class != 1 && word_class != 2) || (byte_order != 1 && byte_order != 2))
        fail("unknown ELF class or byte order");
    const bool wide = word_class == 2;
    const Cursor whole{file.data(), file.data() + file.size(), byte_order == 2};

    Cursor header = whole;
    advance(header, wide ? 0x28 : 0x20);
    const uint64_t section_headers = take(header, wide ? 8 : 4);
    advance(header, 10);  // e_flags, e_ehsize, e_phentsize, e_phnum
    const uint64_t entry_size = take(header, 2);
    const uint64_t count = take(header, 2);
    const uint64_t names_index = take(header, 2);
    if (count == 0 || names_index >= count || entry_size < (wide ? 64u : 40u))
        fail("no usable section headers");

    struct Raw { uint64_t name, type, flags, offset, size; };
    std::vector<Raw> raw;
    for (uint64_t i = 0; i < count; ++i) {
        Cursor entry = whole;
        if (section_headers > file.size() || i * entry_size > file.size())
            fail("section headers outside the file");
        advance(entry, section_headers + i * entry_size);
        Raw r{};
        r.name = take(entry, 4);
        r.type = take(entry, 4);
        r.flags = take(entry, wide ? 8 : 4);
        advance(entry, wide ? 8 : 4);  // sh_addr
        r.offset = take(entry, wide ? 8 : 4);
        r.size = take(entry, wide ? 8 : 4);
        raw.push_back(r);
    }
    auto contents = [&](const Raw& r) {
        Cursor c = whole;
        if (r.type == sht_nobits)
            return Cursor{c.at, c.at, c.big_endian};
        advance(c, r.offset);
        const uint8_t* start = advance(c, r.size);
        return Cursor{start, start + r.size, c.big_endian};
    };
    const Cursor names = contents(raw[names_index]);
    Image image{{}, 0};
    for (const Raw& r : raw) {
        Cursor name = names;
        advance(name, r.name);
        image.sections.push_back(Section{take_string(name), r.flags, contents(r)});
    }
    return image;
}

const Section* find_section(const std::vector<Section>& sections, const char* name)
{
    for (const Section& s : sections) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

std::string base_name(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The string sections a line table's file names may point into.
struct Strings {
    const Section* line_str;  // .debug_line_str, DW_FORM_line_strp
    const Section* str;       // .debug_str, DW_FORM_strp
};

std::string string_at(const Section* section, uint64_t offset, const char* name)
{
    if (!section)
        fail("no string section ", name);
    Cursor c = section->data;
    advance(c, offset);
    return take_string(c);
}

constexpr uint64_t lnct_path = 1;

// Reads one attribute of a directory or file entry; returns the text of a
// string form, and skips every other form.
std::string take_form(Cursor& c, uint64_t form, unsigned offset_size, const Strings& strings)
{
    switch (form) {
    case 0x08: return take_string(c);                                                   // string
    case 0x1F: return string_at(strings.line_str, take(c, offset_size), ".debug_line_str");  // line_strp
    case 0x0E: return string_at(strings.str, take(c, offset_size), ".debug_str");            // strp
    case 0x0B: advance(c, 1); return {};                                                 // data1
    case 0x05: advance(c, 2); return {};                                                 // data2
    case 0x06: advance(c, 4); return {};                                                 // data4
    case 0x07: advance(c, 8); return {};                                                 // data8
    case 0x1E: advance(c, 16); return {};                                                // data16
    case 0x0F: take_uleb(c); return {};                                                  // udata
    case 0x0D: take_sleb(c); return {};                                                  // sdata
    case 0x09: advance(c, take_uleb(c)); return {};                                      // block
    case 0x0A: advance(c, take(c, 1)); return {};                                        // block1
    case 0x03: advance(c, take(c, 2)); return {};                                        // block2
    case 0x04: advance(c, take(c, 4)); return {};                                        // block4
    default: fail("unsupported form in a line table's file list");
    }
}

// A DWARF 5 directory or file list: its entry format, then its entries.
// Returns each entry's path.
std::vector<std::string> take_entry_list(Cursor& c, unsigned offset_size, const Strings& strings)
{
    std::vector<std::pair<uint64_t, uint64_t>> format;  // content type, form
    const uint64_t columns = take(c, 1);
    for (uint64_t i = 0; i < columns; ++i) {
        const uint64_t content = take_uleb(c);
        format.emplace_back(content, take_uleb(c));
    }
    std::vector<std::string> paths;
    const uint64_t count = take_uleb(c);
    for (uint64_t i = 0; i < count; ++i) {
        std::string path;
        for (const auto& [content, form] : format) {
            std::string text = take_form(c, form, offset_size, strings);
            if (content == lnct_path)
                path = std::move(text);
        }
        paths.push_back(std::move(path));
    }
    return paths;
}

// The line program's registers that the rows need.
struct Registers {
    uint64_t address;
    uint64_t op_index;
    uint64_t file;
    int64_t line;
    bool discarded;  // the sequence was placed at 0: code the linker dropped
};

// Appends the rows of every line program in .debug_line: the line where the
// row's file is SOURCE, 0 where it is another file or a sequence ends; each
// address less base.
void read_line_programs(const Section& debug_line, const Strings& strings, const std::string& source,
                        uint64_t base, std::vector<Row>& rows)
{
    Cursor section = debug_line.data;
    while (section.at < section.end) {
        unsigned offset_size = 4;
        uint64_t length = take(section, 4);
        if (length == 0xFFFFFFFF) {
            offset_size = 8;
            length = take(section, 8);
        } else if (length >= 0xFFFFFFF0) {
            fail("reserved length in .debug_line");
        }
        const uint8_t* unit_start = advance(section, length);
        Cursor unit{unit_start, unit_start + length, section.big_endian};

        const uint64_t version = take(unit, 2);
        if (version < 2 || version > 5)
            fail("unknown line table version in .debug_line");
        if (version >= 5)
            advance(unit, 2);  // address size, segment selector size
        const uint64_t header_length = take(unit, offset_size);
        Cursor program = unit;
        advance(program, header_length);

        const uint64_t min_instruction_length = take(unit, 1);
        const uint64_t ops_per_instruction = version >= 4 ? std::max<uint64_t>(take(unit, 1), 1) : 1;
        advance(unit, 1);  // default_is_stmt: every row counts, statement or not
        const auto line_base = static_cast<int8_t>(take(unit, 1));
        const uint64_t line_range = take(unit, 1);
        const uint64_t opcode_base = take(unit, 1);
        if (line_range == 0 || opcode_base == 0)
            fail("bad line table header in .debug_line");
        std::vector<uint64_t> operand_counts;
        for (uint64_t i = 1; i < opcode_base; ++i)
            operand_counts.push_back(take(unit, 1));

        // Whether each file number is SOURCE: numbered from 0 in DWARF 5,
        // from 1 before.
        std::vector<bool> ours;
        if (version >= 5) {
            take_entry_list(unit, offset_size, strings);  // the directories
            for (const std::string& path : take_entry_list(unit, offset_size, strings))
                ours.push_back(base_name(path) == source);
        } else {
            while (!take_string(unit).empty()) {}  // the directories
            ours.push_back(false);
            for (std::string path = take_string(unit); !path.empty(); path = take_string(unit)) {
                take_uleb(unit);  // directory, time, size
                take_uleb(unit);
                take_uleb(unit);
                ours.push_back(base_name(path) == source);
            }
        }

        const Registers initial{0, 0, 1, 1, false};
        Registers r = initial;
        auto emit = [&](bool end_sequence) {
            if (r.discarded)
                return;
            if (r.address < base || r.address - base > UINT32_MAX)
                fail("code address outside the 4 GiB above the image's base");
            const bool of_source = !end_sequence && r.file < ours.size() && ours[r.file] && r.line > 0;
            rows.push_back(Row{static_cast<uint32_t>(r.address - base), of_source ? static_cast<uint32_t>(r.line) : 0});
        };
        auto advance_address = [&](uint64_t operation_advance) {
            const uint64_t total = r.op_index + operation_advance;
            r.address += min_instruction_length * (total / ops_per_instruction);
            r.op_index = total % ops_per_instruction;
        };
        while (program.at < program.end) {
            const uint64_t opcode = take(program, 1);
            if (opcode >= opcode_base) {  // special opcode: advance, add a row
                const uint64_t adjusted = opcode - opcode_base;
                advance_address(adjusted / line_range);
                r.line += line_base + static_cast<int64_t>(adjusted % line_range);
                emit(false);
                continue;
            }
            switch (opcode) {
            case 0: {  // extended opcode
                const uint64_t size = take_uleb(program);
                const uint8_t* operands = advance(program, size);
                if (size == 0)
                    break;
                Cursor op{operands, operands + size, program.big_endian};
                const uint64_t extended = take(op, 1);
                if (extended == 1) {  // DW_LNE_end_sequence
                    emit(true);
                    r = initial;
                } else if (extended == 2) {  // DW_LNE_set_address
                    if (size - 1 < 1 || size - 1 > 8)
                        fail("bad address size in .debug_line");
                    r.address = take(op, static_cast<unsigned>(size - 1));
                    r.op_index = 0;
                    r.discarded = r.address == 0;
                } else if (extended == 3 && version < 5) {  // DW_LNE_define_file
                    ours.push_back(base_name(take_string(op)) == source);
                }
                break;  // others (set_discriminator, vendor ones) change no row
            }
            case 1: emit(false); break;                                   // copy
            case 2: advance_address(take_uleb(program)); break;           // advance_pc
            case 3: r.line += take_sleb(program); break;                  // advance_line
            case 4: r.file = take_uleb(program); break;                   // set_file
            case 8: advance_address((255 - opcode_base) / line_range); break;  // const_add_pc
            case 9:                                                       // fixed_advance_pc
                r.address += take(program, 2);
                r.op_index = 0;
                break;
            default:  // the other standard opcodes change no register of a row
                for (uint64_t i = 0; i < operand_counts[opcode - 1]; ++i)
                    take_uleb(program);
                break;
            }
        }
    }
}

void put32(std::vector<uint8_t>& blob, size_t at, uint32_t value, bool big_endian)
{
    for (unsigned i = 0; i < 4; ++i)
        blob[at + (big_endian ? 3 - i : i)] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: linetab EXECUTABLE SOURCE OUTPUT\n");
        return 2;
    }
    executable_name = argv[1];
    const std::string source = argv[2];

    std::vector<uint8_t> file;
    FILE* input = std::fopen(argv[1], "rb");
    if (!input)
        fail("cannot open: ", std::strerror(errno));
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, input)) > 0;)
        file.insert(file.end(), chunk, chunk + n);
    if (std::ferror(input) || std::fclose(input) != 0)
        fail("cannot read: ", std::strerror(errno));

    const Image image = read_sections(file);
    const std::vector<Section>& sections = image.sections;
    const Section* table_section = find_section(sections, ".linetab");
    if (!table_section || static_cast<size_t>(table_section->data.end - table_section->data.at) != line_table_size)
        fail("no .linetab section of the line table's size (define it with PROGRAM_LINE_TABLE, runtime/frame.h)");
    const Section* debug_line = find_section(sections, ".debug_line");
    if (!debug_line || debug_line->data.at == debug_line->data.end)
        fail("no .debug_line section (built without -g?)");
    for (const Section& s : sections) {
        if ((s.name == ".debug_line" || s.name == ".debug_line_str" || s.name == ".debug_str") &&
            (s.flags & shf_compressed))
            fail("compressed debug sections (built with -gz?): ", s.name.c_str());
    }
    const bool big_endian = debug_line->data.big_endian;

    std::vector<Row> rows;
    read_line_programs(*debug_line,
                       Strings{find_section(sections, ".debug_line_str"), find_section(sections, ".debug_str")},
                       source, image.base, rows);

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
    if (std::none_of(compact.begin(), compact.end(), [](const Row& r) { return r.line != 0; }))
        fail("no line rows for ", source.c_str());

    const auto name_length = static_cast<uint32_t>(source.size());
    if (source.size() > 255 || line_row_at(name_length, compact.size()) > line_table_size) {
        std::fprintf(stderr, "linetab: %zu rows do not fit in %zu bytes\n", compact.size(), line_table_size);
        return 1;
    }
    std::vector<uint8_t> blob(line_table_size, 0);
    std::memcpy(blob.data() + offsetof(LineTableHeader, magic), "LINETAB1", 8);
    put32(blob, offsetof(LineTableHeader, key), scramble_key, big_endian);
    put32(blob, offsetof(LineTableHeader, name_length), name_length, big_endian);
    put32(blob, offsetof(LineTableHeader, rows), static_cast<uint32_t>(compact.size()), big_endian);
    for (size_t i = 0; i < source.size(); ++i)
        blob[sizeof(LineTableHeader) + i] = static_cast<uint8_t>(source[i]) ^ scramble_key;
    for (size_t i = 0; i < compact.size(); ++i) {
        const size_t at = line_row_at(name_length, i);
        put32(blob, at + offsetof(LineRow, address), compact[i].address, big_endian);
        put32(blob, at + offsetof(LineRow, line), compact[i].line, big_endian);
    }
    FILE* output = std::fopen(argv[3], "wb");
    if (!output || std::fwrite(blob.data(), 1, blob.size(), output) != blob.size() || std::fclose(output) != 0) {
        std::perror("linetab: output");
        return 1;
    }
    return 0;
}
