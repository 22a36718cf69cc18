// SPDX-License-Identifier: MIT
// The library exports exactly the functions of its version script, on their nodes.
#include "tessra.h"
#include "test_bus.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <regex>
#include <sstream>
#include <string>

extern "C" {
typedef void (*tessra_fn)(void);
// One row of a symbol table: the exported name, the version node it belongs to, and the function's
// address as linked into this program. A table ends at a row whose name is null, which is the only
// thing that stops the loops below.
struct abi_symbol {
    const char *name;
    const char *node;
    tessra_fn address;
};
extern const abi_symbol abi_symbols[];
extern const abi_symbol abi_symbols_cxx[];
extern size_t abi_c_sizes[];
int abi_c_application(void);
double cairo_header_use_c(void);
double cairo_header_use_cxx(void);
}

namespace {

// Splits the command line by shell quoting rules but starts the program directly, so pipes,
// redirections and variables do not work and an argument containing spaces must arrive quoted.
// Only standard output is returned; standard error is used in the failure message.
std::string run(const std::string &command_line) {
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    gchar **argv = nullptr;
    EXPECT_TRUE(g_shell_parse_argv(command_line.c_str(), nullptr, &argv, &error));
    gboolean ok = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                               &err, &status, &error);
    g_strfreev(argv);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    // A true result from g_spawn_sync means only that the child was started. The wait status has
    // to be decoded separately to catch a non-zero exit or a signal.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << command_line << ": " << err;
    std::string text = out ? out : "";
    g_free(out);
    g_free(err);
    g_clear_error(&error);
    return text;
}

// Keyed by name, so a name listed twice would collapse into one entry and keep the later node. The
// size of the map therefore counts distinct names, not rows.
std::map<std::string, std::string> expected_symbols() {
    std::map<std::string, std::string> symbols;
    for (const abi_symbol *s = abi_symbols; s->name != nullptr; ++s)
        symbols[s->name] = s->node;
    return symbols;
}

} // namespace

TEST(Abi, MapListsTheTwentyTwoFunctionsOnTheirNodes) {
    std::map<std::string, std::string> symbols = expected_symbols();
    EXPECT_EQ(symbols.size(), 22u);
    // Slots are for 1.4, 1.5 and everything else, so a misspelt node would land in the third slot
    // and upset its count. The expected 13 + 3 + 6 adds up to the 22 names.
    int per_node[3] = {0, 0, 0};
    for (const auto &[name, node] : symbols)
        per_node[node == "TESSRA_1.4" ? 0 : node == "TESSRA_1.5" ? 1 : 2]++;
    EXPECT_EQ(per_node[0], 13);
    EXPECT_EQ(per_node[1], 3);
    EXPECT_EQ(per_node[2], 6);
    EXPECT_EQ(symbols["tessra_get_palette_color"], "TESSRA_1.5");
    EXPECT_EQ(symbols["tessra_enable_cpu_mem_sync"], "TESSRA_1.6");
}

// dlvsym finds every symbol at its version, and it is the function the header declares.
TEST(Abi, EverySymbolResolvesAtItsVersion) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process. That guarantees
    // the lookups search the same copy this program is linked to; a second copy would have
    // different addresses.
    void *library = dlopen(TESSRA_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const abi_symbol *table : {abi_symbols, abi_symbols_cxx}) {
        int count = 0;
        for (const abi_symbol *s = table; s->name != nullptr; ++s, ++count) {
            SCOPED_TRACE(s->name);
            // Plain dlsym would find the name whatever its node; dlvsym fails unless the name
            // exists at exactly this version.
            void *versioned = dlvsym(library, s->name, s->node);
            ASSERT_NE(versioned, nullptr);
            EXPECT_EQ(versioned, reinterpret_cast<void *>(s->address));
        }
        // Counts rows rather than distinct names, so a duplicate row in either table shows up
        // here.
        EXPECT_EQ(count, 22);
    }
    dlclose(library);
}

TEST(Abi, DynamicSymbolTableHoldsExactlyTheMap) {
    std::string table = run(std::string(TESSRA_READELF) + " --dyn-syms --wide " + TESSRA_LIBRARY);
    // Num: Value Size Type Bind Vis Ndx Name
    std::regex row(
        R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)(?:\s+\(\d+\))?\s*$)");
    std::map<std::string, std::string> exported;
    std::istringstream lines(table);
    // Headings and blank lines do not match the row pattern and are skipped.
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        std::string type = m[1], bind = m[2], ndx = m[4], name = m[5];
        // Undefined entries are imports, and the linker lists the version nodes themselves as
        // absolute symbols. Neither is an exported function.
        if (ndx == "UND" || ndx == "ABS" || bind == "LOCAL")
            continue;
        // A double @ marks the default version, the one new programs link to. For example,
        // tessra_get_palette_color@@TESSRA_1.5 is stored as that name mapped to TESSRA_1.5.
        std::string::size_type at = name.find("@@");
        ASSERT_NE(at, std::string::npos) << "unversioned export: " << line;
        EXPECT_EQ(type, "FUNC") << line;
        exported[name.substr(0, at)] = name.substr(at + 2);
    }
    // Map equality works in both directions: a missing function, an extra export and a wrong node
    // each fail.
    EXPECT_EQ(exported, expected_symbols());
}

TEST(Abi, VersionNodesInheritInOrderAndSonameIsSet) {
    std::string versions =
        run(std::string(TESSRA_READELF) + " --version-info --wide " + TESSRA_LIBRARY);
    // Keeps only the version definitions, so that nodes required from other libraries cannot
    // match. If that heading is absent, find returns npos and the whole text is kept.
    std::string defs = versions.substr(0, versions.find("Version needs section"));
    std::regex parent(R"(Name: (TESSRA_1\.[0-9])\s*\n\s*0x[0-9a-f]+: Parent 1: (TESSRA_1\.[0-9]))");
    std::map<std::string, std::string> parents;
    for (auto it = std::sregex_iterator(defs.begin(), defs.end(), parent);
         it != std::sregex_iterator(); ++it)
        parents[(*it)[1]] = (*it)[2];
    std::map<std::string, std::string> expected = {{"TESSRA_1.5", "TESSRA_1.4"},
                                                   {"TESSRA_1.6", "TESSRA_1.5"}};
    EXPECT_EQ(parents, expected) << defs;
    // The oldest node has no parent line, so the pattern above cannot capture it as a child and
    // its definition is checked separately.
    EXPECT_NE(defs.find("Name: TESSRA_1.4"), std::string::npos);

    std::string dynamic = run(std::string(TESSRA_READELF) + " --dynamic --wide " + TESSRA_LIBRARY);
    EXPECT_NE(dynamic.find("Library soname: [libtessra.so.1]"), std::string::npos) << dynamic;

    EXPECT_TRUE(g_str_has_suffix(TESSRA_LIBRARY, "/libtessra.so.1.6.0")) << TESSRA_LIBRARY;
    EXPECT_TRUE(g_str_has_suffix(TESSRA_LIBRARY_SONAME_FILE, "/libtessra.so.1"));
    EXPECT_TRUE(g_str_has_suffix(TESSRA_LIBRARY_LINK, "/libtessra.so"));
    for (const char *link : {TESSRA_LIBRARY_SONAME_FILE, TESSRA_LIBRARY_LINK})
        EXPECT_TRUE(g_file_test(link, G_FILE_TEST_IS_SYMLINK)) << link;
}

// The records have the same layout in C and in C++, with no gaps where none belong.
TEST(Abi, RecordLayoutIsTheSameInCAndCxx) {
    // Entries are compared by index with abi_c_sizes in header_c99.c, so a new one must be added
    // to both arrays at the same position.
    size_t cxx_sizes[] = {
        sizeof(tessra_settings),
        sizeof(tessra_overlay_data),
        sizeof(tessra_stream_info),
        sizeof(tessra_timestamp),
        sizeof(tessra_palette_color),
        offsetof(tessra_palette_color, pixelate),
        offsetof(tessra_overlay_data, scale_to_stream),
        offsetof(tessra_settings, backend),
        sizeof(tessra_backend),
        sizeof(tessra_color_space),
    };
    for (size_t i = 0; i < sizeof cxx_sizes / sizeof cxx_sizes[0]; ++i)
        EXPECT_EQ(abi_c_sizes[i], cxx_sizes[i]) << i;
    EXPECT_EQ(sizeof(tessra_overlay_data), 9 * 4u);
    EXPECT_EQ(sizeof(tessra_stream_info), 7 * 4u);
    EXPECT_EQ(sizeof(tessra_timestamp), 16u);
    EXPECT_EQ(sizeof(tessra_palette_color), 8u);
    // Alpha at byte 3 and pixelate at byte 4 leave no padding between them, and the total of 8
    // gives pixelate the last four bytes.
    EXPECT_EQ(offsetof(tessra_palette_color, alpha), 3u);
    EXPECT_EQ(offsetof(tessra_palette_color, pixelate), 4u);
    // Expressed in pointers because the offset follows the platform: 24 bytes with 8-byte
    // pointers, 12 with 4-byte ones.
    EXPECT_EQ(offsetof(tessra_settings, backend), 3 * sizeof(void *));
}

// The C99 application runs against the library and the virtual camera and gets overlay id 1.
TEST(Abi, C99ApplicationRuns) {
    // The camera must stay in scope until the application returns, since the application connects
    // to it.
    auto camera = tessra_test::VirtcamTest::make_camera();
    ASSERT_TRUE(camera);
    EXPECT_EQ(abi_c_application(), 1);
}

// tessra-cairo.h compiles as strict C99 and as C++ and gives the same drawing in both: index 5
// in all 16 alpha bytes (85 each), the overlay 24 x 3 in the context's units, 1.0 for index 1
// of a 1-bit overlay.
TEST(Abi, CairoHelpersAreTheSameInCAndCxx) {
    // Index 5 of 15 gives 255 * 5 / 15 = 85, and the total is 1360 + 24 + 3 + 1 = 1388. If setting
    // the palette index failed, nothing would be filled and the sum would be only 28.
    EXPECT_DOUBLE_EQ(cairo_header_use_c(), 16 * 85 + 24 + 3 + 1.0);
    EXPECT_DOUBLE_EQ(cairo_header_use_cxx(), cairo_header_use_c());
}
