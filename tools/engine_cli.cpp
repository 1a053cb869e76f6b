// The command line of alpha-engine: the table of commands and the options they take.
#include <map>
#include <optional>
#include <set>

#include "base/format.h"
#include "platform/install_lock.h"
#include "tools/engine.h"
#include "tools/release.h"

namespace alpha::engine {

namespace {

// One option the parser knows. commandUsage() and parse() both work from these rows, so the help
// text and the accepted syntax cannot drift apart.
struct OptionDef {
  // Without the leading "--"; parse() strips it before the lookup.
  std::string_view name;
  // The placeholder of its value in the usage text; empty for a switch.
  std::string_view value;
  // May hold several lines; commandUsage() indents those after the first, so the text itself
  // carries no indentation.
  std::string_view help;
};

// Every option any command takes; a command lists the ones it accepts.
constexpr OptionDef kOptions[] = {
    {"dir", "DIR", "the installation folder"},
    {"key", "HEX|FILE", "the update key: 64 hex characters, or a file holding them"},
    {"release-url", "URL", "the origin's release catalog, https://host[:port]/.release.json"},
    {"origins", "URL,...",
     "the allowed origins, https://host[:port] (default: that of --release-url;\n"
     "without one, those the stored signed catalogs name)"},
    {"ca-file", "PEM", "certificate authorities trusted besides the system's (a private CA)"},
    {"full", "", "hash every file instead of trusting cached measurements"},
    {"self", "",
     "also activate a transaction that replaces the launcher's executable (when\n"
     "no launcher of the folder runs)"},
};

// Looks a name up without its "--" and returns null when there is no such option. parse() relies
// on the null to reject an argument; synopsis() and commandUsage() dereference the result
// unchecked, so a name listed in a command's row must also stand in kOptions.
const OptionDef* option(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// A row of the command table. It drives the usage text, the options parse() accepts, the function
// run() calls and whether the install lock is taken.
struct Command {
  std::string_view name;
  std::string_view summary;
  // These names are printed with a value in the synopsis, so they are meant for options that take
  // one, not for switches. Each row has to list "dir" here, because options() reads that value
  // without asking whether it was given.
  std::vector<std::string_view> required;
  std::vector<std::string_view> optional;
  Error (*run)(Invocation&);
  // Whether it may write to the folder, and so runs under the install lock. Only status
  // reads alone; verify writes the measurement cache.
  bool changes = true;
};

// One row per command: adding a command is a function of engine.cpp and a row here.
const std::vector<Command>& commands() {
  // Built on the first call and kept until the program ends, so the pointers command() hands out
  // stay valid. A row that leaves out the last field gets changes = true and so runs under the
  // lock; only status sets it to false.
  static const std::vector<Command> table = {
      {"status",
       "show the active release (name, sequence, digest, hold), and whether a journal, a prepared\n"
       "transaction or a rollback point exists; without --key nothing signed is checked",
       {"dir"},
       {"key"},
       status,
       false},
      {"prepare",
       "prepare the transaction to the release the origin offers: catalog, inventory of the\n"
       "installed files, staging of the new contents; prints the transaction or that nothing\n"
       "is needed (an earlier transaction that was not activated is discarded)",
       {"dir", "key", "release-url"},
       {"origins", "ca-file", "full"},
       prepare},
      {"activate",
       "activate the prepared transaction: the new release replaces the installed one under the\n"
       "journal; one that replaces the launcher's executable needs --self",
       {"dir", "key"},
       {"origins", "self"},
       activate},
      {"update",
       "what the launcher does before sign-in: recover, install from the origin when the folder\n"
       "is new, prepare the offered release and activate it (the same --self rule)",
       {"dir", "key", "release-url"},
       {"origins", "ca-file", "full", "self"},
       update},
      {"install",
       "install a folder that holds only the launcher and alpha.ini from the origin's packs and\n"
       "catalog, or resume such an install; nothing when the folder is installed",
       {"dir", "key", "release-url"},
       {"origins", "ca-file"},
       install},
      {"recover",
       "complete a committed transaction or undo an interrupted one; nothing without a journal",
       {"dir", "key"},
       {"origins"},
       recover},
      {"rollback",
       "step back to the release installed before the last release change, from its backups,\n"
       "and hold the release left (the same --self rule)",
       {"dir", "key"},
       {"origins", "self"},
       rollback},
      {"reclaim", "delete the retired transaction trees", {"dir"}, {}, reclaim},
      {"verify",
       "verify the active release's files and print sequence, digest and the counters; with\n"
       "--full every file is hashed and every damaged file is named; fails when one is damaged",
       {"dir", "key"},
       {"origins", "full"},
       verify},
  };
  return table;
}

// Exact match on the name; null when there is no such command, which run() turns into a usage
// error.
const Command* command(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// "alpha-engine NAME --required VALUE [--optional VALUE]...", wrapped before 90 columns
// with the continuation lines under the first option, when the text follows `by`.
std::string synopsis(const Command& c, std::string_view by) {
  std::string text = "alpha-engine " + std::string(c.name);
  const std::string continuation = "\n" + std::string(by.size() + text.size() + 1, ' ');
  // The column reached so far, counted with the caller's prefix `by`, which is not part of the
  // returned text.
  size_t line = by.size() + text.size();
  auto add = [&](const std::string& part) {
    // The 1 is the separating space, and a line may fill exactly 90 columns. For prepare after
    // "usage: " the count starts at 7 + 20 = 27; the three required options bring it to 70 and
    // "[--origins URL,...]" to 90, which still fits. "[--ca-file PEM]" would make 106, so it moves
    // to the next line.
    if (line + 1 + part.size() > 90) {
      text += continuation;
      // Less one for the newline, which takes no column: 28 for prepare after "usage: ", the
      // column where its first option started.
      line = continuation.size() - 1;
    } else {
      text += " ";
      ++line;
    }
    text += part;
    line += part.size();
  };
  for (auto name : c.required) add(format("--%s %s", name, option(name)->value));
  for (auto name : c.optional) {
    const OptionDef* o = option(name);
    add(o->value.empty() ? format("[--%s]", name) : format("[--%s %s]", name, o->value));
  }
  return text;
}

// Puts `by` before the text and again after each newline, so a text ending in a newline would end
// in a stray indentation.
std::string indent(std::string_view text, std::string_view by) {
  std::string out(by);
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out += by;
  }
  return out;
}

std::string commandUsage(const Command& c) {
  std::string text = "usage: " + synopsis(c, "usage: ") + "\n" + indent(c.summary, "  ") + "\n";
  for (auto list : {&c.required, &c.optional}) {
    for (auto name : *list) {
      const OptionDef* o = option(name);
      // A head longer than the 22 columns it is padded to below would push its help out of line;
      // the longest now, "--release-url URL" and "--origins URL,...", take 17.
      std::string head = o->value.empty() ? format("--%s", name) : format("--%s %s", name, o->value);
      // A help of several lines goes on under its first line.
      text += format("  %-22s %s\n", head, indent(o->help, std::string(25, ' ')).substr(25));
    }
  }
  return text;
}

std::string usage() {
  std::string text = "usage:\n";
  for (const auto& c : commands()) text += "  " + synopsis(c, "  ") + "\n" + indent(c.summary, "      ") + "\n";
  text +=
      "Every command takes --help. Phases and progress go to standard error; exit status 0 when\n"
      "done, 1 when the engine failed (its error on standard error), 2 for a usage error.\n"
      "Every command but status holds the folder's install lock while it runs, and fails at\n"
      "once while a launcher or another alpha-engine holds it.\n";
  return text;
}

// Writes the reason and then the usage of the command, or of the whole program when `c` is null
// because no command was recognised. Returns the exit status, so run() can return the call
// directly.
int usageError(std::ostream& err, std::string_view why, const Command* c) {
  err << "alpha-engine: " << why << "\n" << (c ? commandUsage(*c) : usage());
  return 2;
}

// The values given on the command line by option name ("" for a switch), or why they
// cannot be taken.
struct Parsed {
  // The keys have no "--". std::less<> lets count() and find() take a string_view without building
  // a string.
  std::map<std::string, std::string, std::less<>> values;
  // Empty when parsing succeeded; otherwise `values` holds only what was read before the mistake
  // and must not be used.
  std::string error;
};

// Reads the arguments from left to right and stops at the first mistake. Required options are
// checked last, so an unknown argument is reported before a missing one. What the values mean is
// left to options().
Parsed parse(const std::vector<std::string>& args, const Command& c) {
  std::set<std::string_view> accepted(c.required.begin(), c.required.end());
  accepted.insert(c.optional.begin(), c.optional.end());
  Parsed p;
  // args[0] is the command's name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg, value;
    bool inlineValue = false;
    // Splits "--name=value" at the first "=", so a value may contain further ones: "--dir=a=b"
    // gives "a=b".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    // An argument without "--" finds no option, so stray words are refused along with misspelt
    // options.
    const OptionDef* o = name.starts_with("--") ? option(std::string_view(name).substr(2)) : nullptr;
    if (!o || !accepted.count(o->name)) {
      p.error = "unknown argument " + quote(arg);
      return p;
    }
    if (o->value.empty()) {
      // The flag is tested rather than the value, so "--full=" is refused too although nothing
      // follows the "=".
      if (inlineValue) {
        p.error = name + " takes no value";
        return p;
      }
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) {
        p.error = "missing value for " + name;
        return p;
      }
      // The next argument is taken as it stands, even when it begins with "--"; the increment
      // keeps the loop from reading it again as an option.
      value = args[++i];
    }
    // emplace() leaves an existing entry alone and reports it, so a repeated option is an error in
    // either spelling, as in "--dir a --dir=b", and neither value silently wins.
    if (!p.values.emplace(std::string(o->name), value).second) {
      p.error = name + " given twice";
      return p;
    }
  }
  for (auto name : c.required) {
    if (!p.values.count(name)) {
      p.error = format("--%s is required", name);
      return p;
    }
  }
  return p;
}

// The options of a parsed command line, or why they cannot be used.
Result<Options> options(platform::Env& env, Parsed& p) {
  Options o;
  auto given = [&](std::string_view name) { return p.values.count(name) > 0; };
  // Only for options known to be given, since find() is dereferenced unchecked. "dir" needs no
  // test because parse() has insisted on it.
  auto value = [&](std::string_view name) -> const std::string& { return p.values.find(name)->second; };
  o.Dir = value("dir");
  // parse() accepts "--dir=", so an empty value is caught here.
  if (o.Dir.empty()) return fail(Error::make("--dir needs a folder"));
  if (given("key")) {
    auto key = release::loadPublic(env, value("key"));
    if (!key) return fail(key.error());
    o.Key = std::move(*key);
  }
  if (given("release-url")) {
    o.ReleaseURL = value("release-url");
    if (originOf(o.ReleaseURL).empty()) {
      return fail(errorf("--release-url %q is not an https URL", o.ReleaseURL));
    }
  }
  if (given("origins")) {
    const std::string& list = value("origins");
    // For "a,b" the first round takes "a" and moves `from` to 2; the second finds no comma, takes
    // "b" and ends. For "a," the second round starts at the end of the string, which substr()
    // allows, and the empty entry is refused, as an empty list is.
    for (size_t from = 0;;) {
      size_t comma = list.find(',', from);
      std::string entry = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (entry.empty()) return fail(errorf("--origins %q has an empty entry", list));
      o.Origins.push_back(std::move(entry));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  } else if (!o.ReleaseURL.empty()) {
    // Reached only without --origins: a given list replaces the release URL's origin and is not
    // added to it. With neither option Origins stays empty.
    o.Origins.push_back(originOf(o.ReleaseURL));
  }
  if (given("ca-file")) {
    o.CAFile = value("ca-file");
    if (o.CAFile.empty()) return fail(Error::make("--ca-file needs a file"));
  }
  o.Full = given("full");
  o.Self = given("self");
  return o;
}

}  // namespace

std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  for (const auto& c : commands()) names.push_back(c.name);
  return names;
}

// Usage errors return 2 before the folder is locked or the engine opened; a lock that cannot be
// had or a failing command returns 1. The output stream gets help and results, the error stream
// everything else.
int run(platform::Env& env, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool errTerminal) {
  if (args.empty()) return usageError(err, "missing command", nullptr);
  const std::string& name = args[0];
  if (name == "help" || name == "--help" || name == "-h") {
    const Command* c = args.size() > 1 ? command(args[1]) : nullptr;
    if (args.size() > 1 && !c) return usageError(err, "unknown command " + quote(args[1]), nullptr);
    out << (c ? commandUsage(*c) : usage());
    return 0;
  }
  const Command* c = command(name);
  if (!c) return usageError(err, "unknown command " + quote(name), nullptr);
  // Looked for before parsing, so that "prepare --help" works without the required options. It
  // also wins where "--help" stands in the place of an option's value.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      out << commandUsage(*c);
      return 0;
    }
  }
  Parsed p = parse(args, *c);
  if (!p.error.empty()) return usageError(err, p.error, c);
  auto o = options(env, p);
  // A value that cannot be used, such as a key that does not load, counts as a usage error and
  // shows the command's usage.
  if (!o) return usageError(err, o.error().text(), c);

  // Whoever changes the folder holds its install lock, from before the engine opens until
  // after it is closed, so that no launcher or second alpha-engine works beside it (a
  // prepare would discard the tree of a running activation). Nobody waits for the lock.
  std::optional<platform::InstallLock> lock;
  if (c->changes) {
    auto taken = platform::installLock(env, o->Dir);
    if (!taken) {
      err << "alpha-engine: " << taken.error().text() << "\n";
      return 1;
    }
    lock = std::move(*taken);
  }

  ProgressPrinter progress(err, errTerminal, env.clock());
  // Declared outside the block so that the error outlives the Invocation.
  Error failure;
  {
    // The block ends the Invocation before the lock is released below. It keeps references to the
    // options, the output stream and `progress`, which therefore have to be declared before it.
    Invocation inv(env, *o, out, progress);
    failure = c->run(inv);
    // Closed explicitly because a destructor could not report the error.
    Error closing = inv.close();
    // The command's own error comes first; one from closing is reported only when the command
    // succeeded, and then still makes the exit status 1.
    if (!failure) failure = closing;
  }
  // Nothing was written through the lock's handle: closing it can lose nothing.
  if (lock) ignoreError(lock->release());
  // Ends an open progress line first, so that the error text below does not land on it. The flush
  // then hands over the command's output before the error is written, which keeps the two in order
  // when both streams go to the same place.
  progress.finish();
  out.flush();
  if (failure) {
    err << "alpha-engine: " << failure.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace alpha::engine
