// obgwctl reg: reads and writes registry values, plain and scrambled, in the hive files of the system root.
#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "config/registry_key.h"
#include "config/scrambler.h"
#include "config/settings_table.h"
#include "platform/os/registry_hive.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

// Parses the registry tool's command line, checks it and carries it out on the stored registry.
// RunRegCommand sorts the words into positional arguments and options and hands both to the table
// row whose name matches. That row's function checks options, then the argument count, then the
// key where it takes one, and goes to the registry only after these pass. RegistryKey serves
// setting, reading and listing, RegistryHive deletion and export, ImportRegText whole files.
// Results go to standard output, errors to standard error. A status of kUsage makes RunRegCommand
// print the synopsis as well, so the functions return it for bad input and kFailed for work that
// did not succeed.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One row of the dispatch table. The strings are literals, so rows hold plain pointers and own
// nothing.
struct Subcommand {
  // Compared exactly, letter case included, with the first word after "reg".
  const char* name;
  // Printed straight after "Usage: obgwctl reg ", so it has to begin with the subcommand's own
  // name.
  const char* synopsis;
  const char* help;
  // Gets the words already sorted by RunRegCommand. Options keep their leading dashes, and the
  // value of --type arrives joined to it as "--type=dword".
  int (*run)(const std::vector<std::string>& args, const std::vector<std::string>& options);
};

// Shared by the group usage and by the --help of each subcommand, so a change here shows in both.
const char kKeyHelp[] =
    "KEY is written as in the registry, beginning with its root: HKEY_LOCAL_MACHINE\\Software\\Gw (HKLM, "
    "HKCU,\n"
    "HKCR, HKU and HKCC are accepted too). Key and value names ignore letter case. Quote KEY for the "
    "shell.\n";

// Messages go to standard error so that the output of get, list and export can be piped without
// them. The result of fprintf is dropped because a failed error message changes nothing about the
// status.
void Fail(const char* subcommand, const std::string& message) {
  static_cast<void>(std::fprintf(stderr, "obgwctl reg %s: %s\n", subcommand, message.c_str()));
}

// KEY as the administrator wrote it, made into a root and a subkey path.
bool ParseKey(const char* subcommand, const std::string& text, RegistryRoot& root, std::string& subkey) {
  // Works on a copy so that the error messages below can quote KEY exactly as it was typed.
  std::string path = text;
  // Trailing backslashes carry no name, so "HKLM\Software\Gw\" is handled as "HKLM\Software\Gw".
  // Left in place, they would put an empty name at the end of the path.
  while (!path.empty() && path.back() == '\\') {
    path.pop_back();
  }
  // The root has to be split off first: only the remaining subkey path is checked by
  // IsValidKeyPath, and root and subkey are what the callers go on with.
  if (!SplitKeyPath(path, root, subkey)) {
    Fail(subcommand, "\"" + text + "\" does not begin with a root key such as HKEY_LOCAL_MACHINE\\");
    return false;
  }
  if (!IsValidKeyPath(subkey)) {
    Fail(subcommand,
         "\"" + text + "\" is not a valid key path (empty or overlong name, or a control character)");
    return false;
  }
  return true;
}

// The path that RegistryKey::Open resolves to the same root and subkey (the root prefix keeps its "\").
std::string OpenPath(RegistryRoot root, const std::string& subkey) {
  return std::string(RootName(root)) + "\\" + subkey;
}

// Reads an unsigned 32-bit number, decimal or hex after 0x, and sets number only if every
// character is a digit of that base. Signs are refused rather than wrapped, so "-1" does not
// become 4294967295. A leading zero does not mean octal: "010" is ten.
bool ParseNumber(const std::string& text, std::uint32_t& number) {
  if (text.empty() || text[0] == '-' || text[0] == '+') {
    return false;
  }
  // At least one character must follow the prefix. A bare "0x" is therefore taken as decimal and
  // fails at its "x".
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  std::uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0) {
      return false;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so value is at most 0xffffffff before the next multiplication and
    // the 64-bit sum cannot overflow however long the text is. "4294967295" passes, and
    // "4294967296" is refused at its last digit.
    if (value > 0xffffffffULL) {
      return false;
    }
  }
  number = static_cast<std::uint32_t>(value);
  return !digits.empty();
}

// Hex digits in pairs; spaces, commas and colons between bytes are ignored.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& bytes) {
  // The separators are dropped before pairing, so only the total number of digits has to be even:
  // "0a,1b" gives the bytes 0x0a and 0x1b, while "0a,1" has three digits and is refused. An empty
  // text succeeds and adds no bytes.
  std::string digits;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == ':') {
      continue;
    }
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 0x7f.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    // std::stoi cannot throw here, since the loop above let only hex digits through and each piece
    // has exactly two of them. The largest pair, "ff", gives 255 and fits a byte.
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Gives the bytes of a text value with its closing NUL, which counts as part of the stored data:
// "Gw" becomes 47 77 00, and an empty text is the single byte 00. RunSet relies on that NUL to
// separate the strings of a multi-string.
std::vector<std::uint8_t> TextBytes(const std::string& text) {
  std::vector<std::uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

// Appends the whole of a file, or of standard input for "-", to text. On failure it returns false
// with errno telling the reason, and text may hold the part read so far, so callers must not use
// it then.
bool ReadWholeFile(const std::string& path, std::string& text) {
  const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      // A read broken off by a signal has delivered nothing and is simply tried again. Other
      // errors leave the loop with n negative, which the return value turns into false.
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // close may change errno, and RunImport builds its message from errno after this function
  // returns, so the read's error is kept across the call.
  const int saved = errno;
  // Standard input was not opened here and stays open for the rest of the process.
  if (fd != STDIN_FILENO) {
    ::close(fd);
  }
  errno = saved;
  return n == 0;
}

int RunSet(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  std::string type = "sz";
  bool scramble = false;
  bool scrambleNumber = false;
  for (const std::string& option : options) {
    if (option.rfind("--type=", 0) == 0) {
      type = option.substr(7);
    } else if (option == "--scramble") {
      scramble = true;
    } else if (option == "--scramble-number") {
      scrambleNumber = true;
    } else {
      Fail("set", "unknown option " + option);
      return kUsage;
    }
  }
  if ((scramble || scrambleNumber) && (type != "sz" || (scramble && scrambleNumber))) {
    Fail("set", "--scramble and --scramble-number write a REG_SZ text; use one of them and no other --type");
    return kUsage;
  }
  const bool multi = type == "multi_sz";
  if (args.size() < 2 || (!multi && args.size() != 3)) {
    Fail("set", multi ? "needs KEY NAME [VALUE...]" : "needs KEY NAME VALUE");
    return kUsage;
  }
  RegistryRoot root{};
  std::string subkey;
  if (!ParseKey("set", args[0], root, subkey)) {
    return kUsage;
  }
  RegistryValue value{args[1], REG_SZ, {}};
  if (!IsValidValueName(value.name)) {
    Fail("set", "value names may not hold control characters");
    return kUsage;
  }
  if (scramble) {
    value.data = TextBytes(EncodeScrambledText(args[2], RandomScrambleSeed()));
  } else if (scrambleNumber) {
    std::uint32_t number = 0;
    if (!ParseNumber(args[2], number)) {
      Fail("set", "\"" + args[2] + "\" is not a 32-bit number (decimal, or hex after 0x)");
      return kUsage;
    }
    value.data = TextBytes(EncodeScrambledNumber(number, RandomScrambleSeed()));
  } else if (type == "sz" || type == "expand_sz") {
    value.type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    value.data = TextBytes(args[2]);
  } else if (multi) {
    value.type = REG_MULTI_SZ;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i].empty()) {
        Fail("set", "a multi-string cannot hold an empty string (it would end the list)");
        return kUsage;
      }
      const std::vector<std::uint8_t> bytes = TextBytes(args[i]);
      value.data.insert(value.data.end(), bytes.begin(), bytes.end());
    }
    value.data.push_back(0);
  } else if (type == "dword") {
    std::uint32_t number = 0;
    if (!ParseNumber(args[2], number)) {
      Fail("set", "\"" + args[2] + "\" is not a 32-bit number (decimal, or hex after 0x)");
      return kUsage;
    }
    value.type = REG_DWORD;
    value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
  } else if (type == "binary") {
    value.type = REG_BINARY;
    if (!ParseHexBytes(args[2], value.data)) {
      Fail("set", "\"" + args[2] + "\" is not hex bytes (pairs of hex digits, e.g. 0a1b2c or 0a,1b,2c)");
      return kUsage;
    }
  } else {
    Fail("set", "unknown type \"" + type + "\" (sz, expand_sz, multi_sz, dword or binary)");
    return kUsage;
  }

  RegistryKey key;
  if (!key.Create(OpenPath(root, subkey).c_str()) || !key.SetValue(value)) {
    Fail("set", key.LastError());
    return kFailed;
  }
  // Said now rather than at the gateway's next start; stored all the same, as asked.
  const std::string problem = CheckSettingValue(value);
  if (!problem.empty()) {
    Fail("set", "warning: " + problem + " (stored as given)");
  }
  return 0;
}

int RunGet(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  enum class Form { kText, kRaw, kUnscramble, kUnscrambleNumber } form = Form::kText;
  for (const std::string& option : options) {
    if (option == "--raw") {
      form = Form::kRaw;
    } else if (option == "--unscramble") {
      form = Form::kUnscramble;
    } else if (option == "--unscramble-number") {
      form = Form::kUnscrambleNumber;
    } else {
      Fail("get", "unknown option " + option);
      return kUsage;
    }
  }
  // Counts the options instead of comparing them, so giving the same one twice is refused as well.
  if (options.size() > 1) {
    Fail("get", "--raw, --unscramble and --unscramble-number exclude each other");
    return kUsage;
  }
  if (args.size() != 2) {
    Fail("get", "needs KEY NAME");
    return kUsage;
  }
  RegistryRoot root{};
  std::string subkey;
  if (!ParseKey("get", args[0], root, subkey)) {
    return kUsage;
  }
  RegistryKey key;
  RegistryValue value;
  if (!key.Open(OpenPath(root, subkey).c_str(), true) || !key.QueryValue(args[1].c_str(), value)) {
    Fail("get", key.LastError());
    return kFailed;
  }
  // Has to come before the conversion to text: binary and other values without a text can still be
  // shown as a line of a .reg file.
  if (form == Form::kRaw) {
    std::printf("%s\n", FormatRegValueLine(value).c_str());
    return 0;
  }
  SharedString text;
  ValueText(value, text);
  // A null text means that the type has no text form. An empty text is a different case and is
  // printed as an empty line.
  if (text.get() == nullptr) {
    Fail("get", std::string("\"") + value.name + "\" is of type " + RegistryTypeName(value.type) +
                    ", which the configuration does not read as text; use --raw");
    return kFailed;
  }
  if (form == Form::kUnscramble) {
    SharedString plain;
    // The scrambled forms are decoded from the value's text, not from its raw bytes, so they too
    // need a type that ValueText can turn into text.
    if (!DecodeScrambledText(text.get(), plain)) {
      Fail("get", "\"" + value.name + "\" is not a valid scrambled text");
      return kFailed;
    }
    std::printf("%s\n", plain.c_str());
  } else if (form == Form::kUnscrambleNumber) {
    std::uint32_t number = 0;
    if (!DecodeScrambledNumber(text.get(), number)) {
      Fail("get", "\"" + value.name + "\" is not a valid scrambled number");
      return kFailed;
    }
    std::printf("%u\n", number);
  } else {
    std::printf("%s\n", text.c_str());
  }
  return 0;
}

// Removes one value or a whole key, depending only on how many arguments there are.
int RunDelete(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  if (!options.empty()) {
    Fail("delete", "unknown option " + options[0]);
    return kUsage;
  }
  if (args.empty() || args.size() > 2) {
    Fail("delete", "needs KEY [NAME]");
    return kUsage;
  }
  RegistryRoot root{};
  std::string subkey;
  if (!ParseKey("delete", args[0], root, subkey)) {
    return kUsage;
  }
  std::string error;
  RegistryHive hive(root);
  const RegStatus status =
      args.size() == 2 ? hive.DeleteValue(subkey, args[1], error) : hive.DeleteKey(subkey, error);
  if (status != RegStatus::kOk) {
    Fail("delete", error);
    // A request the hive calls invalid is the caller's mistake and gets the usage status. Other
    // refusals count as failed work.
    return status == RegStatus::kInvalid ? kUsage : kFailed;
  }
  return 0;
}

int RunList(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  if (!options.empty()) {
    Fail("list", "unknown option " + options[0]);
    return kUsage;
  }
  if (args.size() != 1) {
    Fail("list", "needs KEY");
    return kUsage;
  }
  RegistryRoot root{};
  std::string subkey;
  if (!ParseKey("list", args[0], root, subkey)) {
    return kUsage;
  }
  RegistryKey key;
  std::vector<std::string> subkeys;
  std::vector<RegistryValue> values;
  // Both steps finish before anything is printed, so a failure leaves standard output empty
  // instead of showing half a list.
  if (!key.Open(OpenPath(root, subkey).c_str(), true) || !key.List(subkeys, values)) {
    Fail("list", key.LastError());
    return kFailed;
  }
  for (const std::string& name : subkeys) {
    std::printf("%s\\\n", name.c_str());
  }
  for (const RegistryValue& value : values) {
    std::printf("%s\n", FormatRegValueLine(value).c_str());
  }
  return 0;
}

// Reads the file completely before handing it on, so a read error in the middle applies nothing. A
// file with wrong contents gives kFailed and not kUsage, as the command line itself was right.
int RunImport(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  if (!options.empty()) {
    Fail("import", "unknown option " + options[0]);
    return kUsage;
  }
  if (args.size() != 1) {
    Fail("import", "needs FILE");
    return kUsage;
  }
  std::string text;
  if (!ReadWholeFile(args[0], text)) {
    Fail("import", "cannot read " + args[0] + ": " + std::strerror(errno));
    return kFailed;
  }
  std::string error;
  // The second argument is a name for the source of the text; "<stdin>" stands in when the text
  // came through "-".
  if (ImportRegText(text, args[0] == "-" ? "<stdin>" : args[0], error) != RegStatus::kOk) {
    Fail("import", error);
    return kFailed;
  }
  return 0;
}

int RunExport(const std::vector<std::string>& args, const std::vector<std::string>& options) {
  if (!options.empty()) {
    Fail("export", "unknown option " + options[0]);
    return kUsage;
  }
  if (args.empty() || args.size() > 2) {
    Fail("export", "needs KEY [FILE]");
    return kUsage;
  }
  RegistryRoot root{};
  std::string subkey;
  if (!ParseKey("export", args[0], root, subkey)) {
    return kUsage;
  }
  std::string text;
  std::string error;
  // The text is made in memory before FILE is opened. Opening truncates, so a key that cannot be
  // exported leaves an existing file as it was.
  if (RegistryHive(root).Export(subkey, text, error) != RegStatus::kOk) {
    Fail("export", error);
    return kFailed;
  }
  if (args.size() == 1) {
    static_cast<void>(std::fputs(text.c_str(), stdout));
    return std::fflush(stdout) == 0 ? 0 : kFailed;
  }
  // The export may hold scrambled account values: private like the hive itself.
  const int fd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Fail("export", "cannot create " + args[1] + ": " + std::strerror(errno));
    return kFailed;
  }
  // Written through the name the user gave (a link, a device), as before;
  // short writes are retried.
  const bool written = WriteAll(fd, text.data(), text.size()) == 0;
  // close comes first in the condition so that the descriptor is released even after a failed
  // write. Its own result counts too, because some file systems report a write error only then.
  if (::close(fd) != 0 || !written) {
    Fail("export", "cannot write " + args[1]);
    return kFailed;
  }
  return 0;
}

const Subcommand kSubcommands[] = {
    {"set", "set KEY NAME VALUE [--type sz|expand_sz|multi_sz|dword|binary] [--scramble|--scramble-number]",
     "Writes a value, creating KEY as needed.\n"
     "  --type sz          text (the default)\n"
     "  --type expand_sz   text with %VARIABLES% (stored as written; nothing expands them)\n"
     "  --type multi_sz    several texts: give each as its own VALUE (none for an empty list)\n"
     "  --type dword       32-bit number, decimal or 0x hex\n"
     "  --type binary      bytes as hex digit pairs, e.g. 0a1b2c or 0a,1b,2c\n"
     "  --scramble         store VALUE as a scrambled text (as \"ParleyID\", \"ParleyPasswd\")\n"
     "  --scramble-number  store the 32-bit number VALUE as a scrambled number (as \"MaxClient\")\n"
     "Put -- before a VALUE that begins with '-'. A value of a gateway parameter that does not fit it\n"
     "is stored too, with a warning that says what the gateway will use instead.\n",
     RunSet},
    {"get", "get KEY NAME [--raw|--unscramble|--unscramble-number]",
     "Prints a value as the gateway reads it: texts up to their first NUL, the first string of a "
     "multi-string,\n"
     "a dword in decimal. Values of other types have no such text.\n"
     "  --raw                the stored value as a line of a .reg file\n"
     "  --unscramble         the plain text of a scrambled text\n"
     "  --unscramble-number  the plain number of a scrambled number\n",
     RunGet},
    {"delete", "delete KEY [NAME]",
     "Deletes the value NAME, or without NAME the key KEY with all its subkeys.\n", RunDelete},
    {"list", "list KEY",
     "Lists the subkeys of KEY (one a line, ending in \"\\\") and then its values as lines of a .reg file.\n",
     RunList},
    {"import", "import FILE",
     "Applies a .reg file (\"-\" reads standard input): keys and values are created or replaced, \"[-KEY]\"\n"
     "deletes a key and \"NAME\"=- a value. Nothing is applied when any line is wrong.\n",
     RunImport},
    {"export", "export KEY [FILE]",
     "Writes KEY and everything below it as a .reg file, to standard output or to FILE (mode 0600).\n",
     RunExport},
};

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake.
void PrintGroupUsage(FILE* out) {
  static_cast<void>(std::fprintf(
      out,
      "Usage: obgwctl reg SUBCOMMAND ARGS...\n\nReads and writes the registry of the system root "
      "($OBGW_SYSROOT/registry).\n\nSubcommands:\n"));
  for (const Subcommand& sub : kSubcommands) {
    static_cast<void>(std::fprintf(out, "  %s\n", sub.synopsis));
  }
  static_cast<void>(std::fprintf(out, "\n%s\nRun 'obgwctl reg SUBCOMMAND --help' for details.\n", kKeyHelp));
}

}  // namespace

// Expects argv to begin with the subcommand's name, without the program name or "reg" before it.
int RunRegCommand(int argc, char** argv) {
  if (argc < 1) {
    PrintGroupUsage(stderr);
    return kUsage;
  }
  const std::string name = argv[0];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintGroupUsage(stdout);
    return 0;
  }
  for (const Subcommand& sub : kSubcommands) {
    if (name != sub.name) {
      continue;
    }
    std::vector<std::string> args;
    std::vector<std::string> options;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // A single "-" is too short to be an option and stays an argument, which is how import gets
      // its name for standard input. After "--" every word is an argument, so "set KEY NAME -- -5"
      // stores "-5".
      if (optionsDone || arg.size() < 2 || arg[0] != '-') {
        args.push_back(arg);
      } else if (arg == "--") {
        // Only the first "--" is swallowed; a second one is stored as an ordinary argument.
        optionsDone = true;
      } else if (arg == "--help" || arg == "-h") {
        // Help wins as soon as it is met, before the subcommand runs, so "delete KEY --help"
        // deletes nothing.
        std::printf("Usage: obgwctl reg %s\n\n%s\n%s", sub.synopsis, sub.help, kKeyHelp);
        return 0;
      } else if (arg == "--type" && i + 1 < argc) {
        options.push_back("--type=" + std::string(argv[++i]));
      } else {
        options.push_back(arg);
      }
    }
    const int status = sub.run(args, options);
    if (status == kUsage) {
      static_cast<void>(std::fprintf(stderr, "Usage: obgwctl reg %s\n", sub.synopsis));
    }
    return status;
  }
  static_cast<void>(std::fprintf(stderr, "obgwctl reg: unknown subcommand '%s'\n", name.c_str()));
  PrintGroupUsage(stderr);
  return kUsage;
}

}  // namespace obgw::ctl
