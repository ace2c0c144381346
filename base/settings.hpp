#pragma once
// The process's settings: environment variables, for the agent completed from a .env file.
// A program's main calls load() (the agent) or forbid_dumps() (the desktop, which reads no
// .env: a file in whatever folder it is started from is no setting of its own) before it
// starts any thread; after that nothing writes the environment, so every library may read
// it from any thread. Since they include secrets, both make the process non-dumpable on
// Linux (no core file; other processes of the same user cannot read its memory); Windows
// has no such switch for a process.
//
// Where things are found, for a binary run from its build tree or installed anywhere:
//   .env          BRIMLET_ENV_FILE; else .env in the working directory; else, for a binary
//                 inside the build tree it was built in, .env in the source tree's root.
//   page scripts  BRIMLET_JS_DIR; else js beside the binary (the Windows package: the
//                 folder of Brimlet.exe); else share/brimlet/js of an installed binary's
//                 prefix (<prefix>/bin/..); else, for a binary inside its build tree,
//                 core/js of the source tree. Found nowhere: the place of the first
//                 (Windows) or second (elsewhere) layout.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::base::settings {

inline constexpr std::string_view ENV_FILE_VARIABLE = "BRIMLET_ENV_FILE";
inline constexpr std::string_view JS_DIR_VARIABLE = "BRIMLET_JS_DIR";

// A .env file sets only names with this prefix and those of DOTENV_OTHER_NAMES: anything
// else there (PATH, LD_PRELOAD, GTK_MODULES, ...) would change how the program itself or
// the browsers it starts run, which no settings file of ours has a say in.
inline constexpr std::string_view DOTENV_PREFIX = "BRIMLET_";
// The browsers folder the automation driver reads.
inline constexpr std::array<std::string_view, 1> DOTENV_OTHER_NAMES = {"PLAYWRIGHT_BROWSERS_PATH"};

// Whether a .env file may set `name` (see DOTENV_PREFIX).
bool dotenv_may_set(std::string_view name);

// Reads KEY=VALUE lines of a .env file into the environment, only the names
// dotenv_may_set takes; the others are left out with one warning line naming them (never
// their values), written once the whole file is read so that a log level set there is in
// force. Variables already set keep their values; a missing file is no error. Understands
// blank lines, "#" comments, an "export " prefix, single quotes (taken literally), double
// quotes (with the escapes of newline, tab, quote and backslash) and a " #" comment after
// an unquoted value. Writes the environment: only before threads start.
void load_dotenv(const std::filesystem::path& file);

// One line of a .env file as load_dotenv reads it: the name and value it sets, or nullopt
// for a blank, comment or malformed line.
std::optional<std::pair<std::string, std::string>> parse_dotenv_line(std::string_view line);

// The .env file this process reads (see above); empty when there is none to read. A
// BRIMLET_ENV_FILE that names no readable file fails with a ValueError.
std::filesystem::path env_file();

// Makes the process non-dumpable (see above); a failure to do so fails with RuntimeError.
// Call it from main before any secret is read.
void forbid_dumps();

// Loads env_file() into the environment, once per process; returns the file read (empty
// when none). Call it from main before any thread starts. It first calls forbid_dumps().
std::filesystem::path load();

// A variable's value; nullopt when it is unset or empty.
std::optional<std::string> get(std::string_view name);

// The whole number a setting's text holds, blanks around it allowed: only digits (no sign),
// no more of them than `max` has, from `min` to `max`; nullopt for anything else, which the
// caller reports in its own words. For 0 <= min <= max.
std::optional<int> whole_number(std::string_view text, int min, int max);

// The running program's own file (empty when the system does not tell).
std::filesystem::path program_path();

// Whether `program` lies inside the build tree this code was built in: a program run from
// there finds its data files in source_tree().
bool in_build_tree(const std::filesystem::path& program);
// The source tree this code was built from.
std::filesystem::path source_tree();

// The folder of the page scripts (see above).
std::filesystem::path js_dir();

}  // namespace brimlet::base::settings
