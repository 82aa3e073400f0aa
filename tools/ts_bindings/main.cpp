// velto-ts-bindings OUTDIR: writes the interface's bindings into OUTDIR:
//   records.ts   a declaration of every type of the program's type collection
//                and of the records list, the typed events' map;
//   examples.ts  one payload of each record, typed by the declarations;
//   client.ts    the command client (one function per catalog command, in
//                catalog order) and the typed event accessors.
// All three come from what the program registers at start: the type
// collection (`build_type_collection`), the command catalog and the typed
// event names. With --check, compares them with the files already in OUTDIR
// instead and fails (status 1, naming the file) when one differs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "commands/catalog/catalog.hpp"
#include "ipc/events/typed_events.hpp"
#include "ipc/records/catalogue.hpp"
#include "ipc/records/codecs.hpp"

namespace {

using velto::app::bindings::CommandDescriptor;
using velto::app::bindings::DataType;

bool write_file(const std::filesystem::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

bool same_file(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return current == text;
}

// The TypeScript form of a command's argument or result type; named types
// are collected in `used` for the import line.
std::string ts_type(const DataType& t, std::set<std::string>& used) {
  using K = DataType::Kind;
  switch (t.kind) {
    case K::Text: return "string";
    case K::Bool: return "boolean";
    case K::Reference: used.insert(t.reference->name); return t.reference->name;
    case K::List: return velto::ipc::ts_array_of(ts_type(t.element.at(0), used));
    case K::Nullable: return ts_type(t.element.at(0), used) + " | null";
    case K::Tuple: {
      if (t.element.empty()) return "null";
      std::string out = "[";
      for (std::size_t i = 0; i < t.element.size(); ++i) out += (i ? ", " : "") + ts_type(t.element[i], used);
      return out + "]";
    }
    default: return "number";  // every integer and float width
  }
}

// "change_binding" -> "changeBinding", "notices-changed" -> "noticesChanged".
std::string camel(std::string_view name) {
  std::string snake(name);
  for (char& c : snake)
    if (c == '-') c = '_';
  return velto::app::ipc_key(snake);
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The form of a command's reply as the client hands it on.
std::string_view form_of(const CommandDescriptor& d) {
  if (d.result.absent) return "nothing";
  return d.result.error ? "envelope" : "plain";
}

std::string client_file(const std::vector<CommandDescriptor>& catalog) {
  std::set<std::string> used;
  std::string functions;
  std::string table;
  for (const auto& d : catalog) {
    std::string params, keys;
    for (const auto& [name, type] : d.arguments) {
      const std::string key = velto::app::ipc_key(name);
      params += (params.empty() ? "" : ", ") + key + ": " + ts_type(type, used);
      keys += (keys.empty() ? "" : ", ") + key;
    }
    const std::string value = d.result.absent ? "void" : ts_type(d.result.value, used);
    const std::string form(form_of(d));
    const std::string args = keys.empty() ? "{}" : "{ " + keys + " }";
    const std::string doc = trim(d.docs);
    functions += "\n" + velto::ipc::ts_doc(" `" + d.name + "`" + (d.asynchronous ? " (runs as a task)" : "") +
                                                (doc.empty() ? "" : ": " + doc),
                                            "  ");
    functions += "  " + camel(d.name) + ": (" + params + "): Promise<";
    if (form == "envelope")
      functions += "Result<" + value + ", " + ts_type(*d.result.error, used) + ">> => envelope(";
    else if (form == "plain")
      functions += value + "> => plain(";
    else
      functions += "void> => nothing(";
    functions += velto::ipc::ts_string_literal(d.name) + ", " + args + "),\n";
    table += "\n  { name: " + velto::ipc::ts_string_literal(d.name) + ", key: " +
             velto::ipc::ts_string_literal(camel(d.name)) + ", asynchronous: " + (d.asynchronous ? "true" : "false") +
             ", form: " + velto::ipc::ts_string_literal(form) + ", arguments: [";
    bool first = true;
    for (const auto& [name, type] : d.arguments) {
      table += (first ? "" : ", ") + velto::ipc::ts_string_literal(velto::app::ipc_key(name));
      first = false;
    }
    table += "] },";
  }

  std::string events;
  const auto event_names = velto::ipc::register_event_names();
  for (const auto& [name, event] : event_names.events()) {
    used.insert(event.type);
    events += "  " + camel(name) + ": typedEvent<" + event.type + ">(" +
              velto::ipc::ts_string_literal(name) + "),\n";
  }

  std::string imports;
  for (const auto& n : used) imports += (imports.empty() ? "" : ",\n  ") + std::string("type ") + n;

  return "// Generated by tools/ts_bindings from the command catalog and the type collection. Do not edit.\n"
         "//\n"
         "// `commands`: one function per command, in catalog order, named by the camelCase command name and\n"
         "// taking the arguments in order under their keys. A fallible command resolves to\n"
         "// {status: \"ok\", data} or {status: \"error\", error} and never rejects with the command's error; a\n"
         "// command that cannot fail resolves to its value; a command without a value resolves to nothing.\n"
         "// `events`: the typed events (listen, once, emit; `.to(window)` for one window).\n\n"
         "import {\n  " + imports + ",\n} from \"./records\";\n"
         "import { envelope, nothing, plain, typedEvent, type Result } from \"../ipc\";\n\n"
         "export type { Result };\n\n"
         "export const commands = {" + functions + "};\n\n"
         "export type CommandForm = \"envelope\" | \"plain\" | \"nothing\";\n\n"
         "/** The catalog as the client was generated from it: wire name, function, task or not, reply form. */\n"
         "export const commandCatalog: readonly {\n"
         "  readonly name: string;\n  readonly key: keyof typeof commands;\n  readonly asynchronous: boolean;\n"
         "  readonly form: CommandForm;\n  readonly arguments: readonly string[];\n}[] = [" + table + "\n];\n\n"
         "export const events = {\n" + events + "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::filesystem::path dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--check")
      check = true;
    else
      dir = a;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: velto-ts-bindings [--check] OUTDIR\n");
    return 2;
  }
  // The type collection and the catalog exactly as start-up builds them.
  auto collection = velto::ipc::build_type_collection(velto::ipc::register_event_names());
  const auto catalog = velto::app::command_catalog(collection);
  const std::pair<const char*, std::string> files[] = {
      {"records.ts", velto::ipc::typescript_records(std::move(collection)) + velto::ipc::typescript_events()},
      {"examples.ts", velto::ipc::typescript_examples()},
      {"client.ts", client_file(catalog)},
  };
  int status = 0;
  for (const auto& [name, text] : files) {
    const auto path = dir / name;
    if (check) {
      if (!same_file(path, text)) {
        std::fprintf(stderr, "%s is out of date; regenerate it with velto-ts-bindings %s\n", path.c_str(),
                     dir.c_str());
        status = 1;
      }
    } else {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (!write_file(path, text)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        status = 1;
      }
    }
  }
  return status;
}
