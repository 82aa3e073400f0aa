#pragma once
// Command dispatch: the program's handler of the pages' command calls.
//
// A command is registered once, by name, with its mode and its body:
//
//   dispatcher.sync("get_app_dir_path", {}, &commands::get_app_dir_path);
//   dispatcher.async("get_available_microphones", {}, &commands::list_microphones);
//   dispatcher.sync("change_autostart_setting", {"enabled"}, &shortcut::change_autostart_setting);
//   dispatcher.blocking("download_model", {"modelId"}, &download_model);
//
// The body is a plain function (or lambda). Its parameters, in order: an
// optional `const AppHandle&` (or `const Invocation&`, which also names the
// calling window) first, then one per key in the key list: a
// `std::shared_ptr<T>` parameter is managed state looked up by type (its key
// names it in the error text), every other parameter is read from the JSON
// arguments under its key (bool, integers, float, double, std::string,
// std::optional<T> where a missing key or null gives none,
// std::vector<std::string>, json::Value for anything else). Its result is
// std::expected<V, std::string>, std::expected<void, std::string>, a plain V
// or void; V is written as JSON (bool, numbers, text, optional, vector,
// json::Value, JsonText, or a type with a `to_json()` member or an ADL
// `to_json(v)` returning the JSON text).
//
// Sync commands run on the thread that delivers the call (the main thread)
// and answer before dispatch returns. Async commands run on the dispatcher's
// task pool (a few threads) and answer when the body ends; several may run
// at once. Async commands whose body waits for long work (a download, a
// model load, a device listing, a network request) are registered with
// `blocking`: they are asynchronous like the others, but run on the
// blocking pool, which grows a thread per waiting body, so a slow body never
// keeps the task pool from serving the quick commands.
//
// An orderly end of the program waits (a few seconds at most) for the
// asynchronous commands already called to answer: their bodies write what
// the user set (utils::in_flight). Those registered with `waiting` are not
// waited for: they wait on something an end does not lose (a download that
// resumes, a listing, a sign-in in the browser, a network fetch).
//
// Arguments are read by command_args (command_args.hpp): a failure answers
// "invalid args `<key>` for command `<name>`: <reason>" and the body does not
// run. The arguments of a call are one object; a call that carries none is
// read as the empty object. A command that takes arguments refuses any other
// payload (a number, a text, an array, null) with "invalid args for command
// `<name>`: expected an object, got a number" before its body could read
// one as missing keys; a command without arguments takes null as none too.
// A reply value that cannot be written answers with the writer's error
// text. A missing state answers "state not
// managed for field `<key>` on command `<name>`. You must call `.manage()`
// before using this command". A name without a registered body is left to
// the shell ("Command <name> not found").

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "commands/dispatch/command_args.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "json/wire_enums.hpp"
#include "utils/type_traits.hpp"
#include "platform/shell/shell.hpp"

namespace velto::commands {

using platform::shell::AppHandle;
using platform::shell::CommandCall;
using platform::shell::CommandOutcome;
using platform::shell::CommandReply;

enum class Mode { Sync, Async };

// One call as a body wrapper receives it.
struct Invocation {
  AppHandle app;
  std::string command;
  std::string window;  // label of the calling window
  json::Value args;    // an object (empty when the call carried none)
};

// A reply that is already JSON text (written as it stands).
struct JsonText {
  std::string text;
};

using Wrapper = std::function<CommandOutcome(const Invocation&)>;

// A piece of managed state a command's body takes (a `std::shared_ptr<T>`
// parameter): the key it is named by, its type, and whether an application
// holds it.
struct StateNeed {
  std::string command;
  std::string key;
  std::string type;
  std::function<bool(const AppHandle&)> present;
};

// A small pool for the asynchronous commands. Tasks start in FIFO order on
// up to `threads` threads; a body that blocks holds one thread.
class TaskPool {
 public:
  explicit TaskPool(unsigned threads = 4);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  void spawn(std::function<void()> task);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
  };
  std::shared_ptr<Shared> shared_;
};

// The pool for bodies that wait: a thread is added whenever a task arrives
// and every thread is busy, up to `max_threads`; beyond that tasks queue in
// FIFO order. Threads that ran out of work wait for the next task.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void spawn(std::function<void()> task);
  // Threads started so far.
  unsigned threads() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    unsigned threads = 0;
    unsigned idle = 0;
    bool closed = false;
  };
  static void work(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> shared_;
  const unsigned max_threads_;
};

namespace detail {

std::string state_not_managed(std::string_view key, std::string_view command);

using utils::is_optional;
using utils::is_shared_ptr;
using utils::is_vector;
template <class T>
struct is_expected : std::false_type {};
template <class V>
struct is_expected<std::expected<V, std::string>> : std::true_type {};

template <class T>
std::expected<T, std::string> read_arg(const Invocation& inv, const std::string& key) {
  if constexpr (is_shared_ptr<T>::value) {
    auto p = inv.app.state().try_get<typename T::element_type>();
    if (!p) return std::unexpected(state_not_managed(key, inv.command));
    return p;
  } else if constexpr (is_optional<T>::value) {
    // A missing key or null gives none; any other value is read as the inner type.
    const json::Value* v = inv.args.find(key);
    if (v == nullptr || v->is_null()) return T{};
    auto r = command_args::read<typename T::value_type>(inv.command, key, command_args::Payload::json(inv.args));
    if (!r) return std::unexpected(std::move(r).error());
    return T{std::move(*r)};
  } else {
    return command_args::read<T>(inv.command, key, command_args::Payload::json(inv.args));
  }
}

template <class T>
concept HasToJson = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasAdlToJson = requires(const T& t) {
  { to_json(t) } -> std::convertible_to<std::string>;
};

// The reply's JSON text, or the writer's error text when the value cannot be
// written (a record holding a path that is not UTF-8).
template <class V>
CommandOutcome write_value(const V& v) {
  if constexpr (std::is_same_v<V, json::Value>) {
    return v.to_string();
  } else if constexpr (std::is_same_v<V, JsonText>) {
    return v.text;
  } else if constexpr (json::TabledRecord<V>) {
    json::Writer w;
    if (auto s = json::write_record(w, json::Fields<V>::table, v); !s) return std::unexpected(s.error().message);
    return w.take();
  } else if constexpr (HasToJson<V>) {
    return v.to_json();
  } else if constexpr (HasAdlToJson<V>) {
    return to_json(v);
  } else if constexpr (json::WireEnum<V>) {
    return json::escape_string(json::wire_name(v));
  } else if constexpr (std::is_same_v<V, bool> || std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
    return json::Value(v).to_string();
  } else if constexpr (is_optional<V>::value) {
    return v ? write_value(*v) : CommandOutcome(std::string("null"));
  } else if constexpr (is_vector<V>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",";
      auto e = write_value(v[i]);
      if (!e) return e;
      out += *e;
    }
    return out + "]";
  } else {
    static_assert(sizeof(V) == 0, "no JSON writer for this result type");
  }
}

template <class R>
CommandOutcome to_outcome(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (is_expected<D>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename D::value_type>)
      return std::string("null");
    else
      return write_value(*r);
  } else {
    return write_value(r);
  }
}

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class Ret, class... A>
struct fn_traits<Ret (*)(A...)> {
  using result = Ret;
  using args = std::tuple<A...>;
};
template <class Ret, class C, class... A>
struct fn_traits<Ret (C::*)(A...) const> {
  using result = Ret;
  using args = std::tuple<A...>;
};
template <class Ret, class C, class... A>
struct fn_traits<Ret (C::*)(A...)> {
  using result = Ret;
  using args = std::tuple<A...>;
};

// The first parameter is filled in from the call: the application handle,
// or the whole invocation.
template <class Tuple>
struct takes_app : std::false_type {};
template <class First, class... Rest>
struct takes_app<std::tuple<First, Rest...>>
    : std::bool_constant<std::is_same_v<std::decay_t<First>, AppHandle> ||
                         std::is_same_v<std::decay_t<First>, Invocation>> {};
template <class Tuple>
struct takes_invocation : std::false_type {};
template <class First, class... Rest>
struct takes_invocation<std::tuple<First, Rest...>> : std::is_same<std::decay_t<First>, Invocation> {};

template <class Tuple>
struct drop_first;
template <class First, class... Rest>
struct drop_first<std::tuple<First, Rest...>> {
  using type = std::tuple<Rest...>;
};

// A body's parameters after the one filled in from the call, if any.
template <class F, class Args = typename fn_traits<std::decay_t<F>>::args>
using typed_args_t =
    std::conditional_t<takes_app<Args>::value,
                       typename drop_first<std::conditional_t<takes_app<Args>::value, Args, std::tuple<int>>>::type, Args>;

// What an argument is read into: text parameters taken as std::string_view
// are held as std::string for the length of the call.
template <class T>
using stored_t = std::conditional_t<std::is_same_v<std::decay_t<T>, std::string_view>, std::string, std::decay_t<T>>;

template <bool WithApp, bool WithInvocation, class F, class... A, std::size_t... I>
CommandOutcome call_with(const F& f, const Invocation& inv, const std::vector<std::string>& keys,
                         std::tuple<A...>*, std::index_sequence<I...>) {
  // Read every argument in declaration order; the first failure answers.
  std::optional<std::string> failure;
  std::tuple<stored_t<A>...> values{};
  auto read_into = [&]<class T>(T& slot, std::size_t index) -> bool {
    if (index >= keys.size()) {
      failure = "command " + inv.command + " is registered with too few argument keys";
      return false;
    }
    auto r = read_arg<T>(inv, keys[index]);
    if (!r) {
      failure = std::move(r).error();
      return false;
    }
    slot = std::move(*r);
    return true;
  };
  (void)read_into;  // unused by a command without arguments
  if (!(true && ... && read_into(std::get<I>(values), I))) return std::unexpected(*failure);
  auto run = [&]() -> decltype(auto) {
    if constexpr (WithInvocation)
      return f(inv, std::move(std::get<I>(values))...);
    else if constexpr (WithApp)
      return f(inv.app, std::move(std::get<I>(values))...);
    else
      return f(std::move(std::get<I>(values))...);
  };
  using Ret = decltype(run());
  if constexpr (std::is_void_v<Ret>) {
    run();
    return std::string("null");
  } else {
    return to_outcome(run());
  }
}

// The managed state that a body's parameters take, with their keys.
template <class F>
std::vector<StateNeed> state_needs(const std::string& command, const std::vector<std::string>& keys) {
  using Typed = typed_args_t<F>;
  std::vector<StateNeed> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using A = stored_t<std::tuple_element_t<I, Typed>>;
          if constexpr (is_shared_ptr<A>::value) {
            using E = typename A::element_type;
            out.push_back(StateNeed{command, I < keys.size() ? keys[I] : std::string(),
                                    platform::shell::SharedState::type_name<E>(),
                                    [](const AppHandle& app) { return app.state().contains<E>(); }});
          }
        }(),
        ...);
  }(std::make_index_sequence<std::tuple_size_v<Typed>>{});
  return out;
}

// Whether a body reads any argument from the call's payload (a parameter
// other than the handle, the invocation and managed state).
template <class F>
constexpr bool reads_arguments() {
  using Typed = typed_args_t<F>;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (false || ... || !is_shared_ptr<stored_t<std::tuple_element_t<I, Typed>>>::value);
  }(std::make_index_sequence<std::tuple_size_v<Typed>>{});
}

template <class F>
Wrapper make_wrapper(F f, std::vector<std::string> keys) {
  using Args = typename fn_traits<std::decay_t<F>>::args;
  constexpr bool kWithApp = takes_app<Args>::value;
  constexpr bool kWithInvocation = takes_invocation<Args>::value;
  using Typed = typed_args_t<F>;
  return [f = std::move(f), keys = std::move(keys)](const Invocation& inv) -> CommandOutcome {
    return call_with<kWithApp, kWithInvocation>(f, inv, keys, static_cast<Typed*>(nullptr),
                               std::make_index_sequence<std::tuple_size_v<Typed>>{});
  };
}

}  // namespace detail

class Dispatcher {
 public:
  explicit Dispatcher(unsigned async_threads = 4);

  // Registers a command; a name registered twice keeps the later body.
  template <class F>
  void sync(std::string name, std::vector<std::string> keys, F body) {
    enroll(std::move(name), std::move(keys), std::move(body), Mode::Sync, false);
  }
  template <class F>
  void async(std::string name, std::vector<std::string> keys, F body) {
    enroll(std::move(name), std::move(keys), std::move(body), Mode::Async, false);
  }
  // An async command whose body waits for long work: run on the blocking pool.
  template <class F>
  void blocking(std::string name, std::vector<std::string> keys, F body) {
    enroll(std::move(name), std::move(keys), std::move(body), Mode::Async, true);
  }
  // A blocking command whose body keeps nothing an end would lose: an
  // orderly end does not wait for it (see the header comment).
  template <class F>
  void waiting(std::string name, std::vector<std::string> keys, F body) {
    enroll(std::move(name), std::move(keys), std::move(body), Mode::Async, true, false);
  }
  // `takes_arguments`: whether the body reads arguments from the payload
  // (a payload that is not an object is then refused). `held_at_end`:
  // whether an orderly end waits for an asynchronous body.
  void add(std::string name, Mode mode, Wrapper wrapper, bool blocking = false, std::vector<StateNeed> needs = {},
           bool takes_arguments = true, bool held_at_end = true);

  // The managed state every registered command's body takes, command by
  // command.
  std::vector<StateNeed> state_needs() const;

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;
  // Names that were registered more than once (a wiring fault).
  std::vector<std::string> registered_twice() const;
  // The mode of a registered command; none for a name without a body.
  std::optional<Mode> mode_of(std::string_view name) const;

  // The shell's program handler: true when the call is taken (answered now
  // or by a task started here), false for a name this program does not know.
  bool dispatch(const AppHandle& app, const CommandCall& call, CommandReply& reply);

 private:
  template <class F>
  void enroll(std::string name, std::vector<std::string> keys, F body, Mode mode, bool blocking,
              bool held_at_end = true) {
    auto needs = detail::state_needs<F>(name, keys);
    add(std::move(name), mode, detail::make_wrapper(std::move(body), std::move(keys)), blocking, std::move(needs),
        detail::reads_arguments<F>(), held_at_end);
  }

  struct Entry {
    Mode mode;
    Wrapper wrapper;
    bool blocking = false;
    std::vector<StateNeed> needs;
    bool takes_arguments = true;
    bool held_at_end = true;  // an orderly end waits for the body
  };
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
  std::set<std::string, std::less<>> twice_;
  TaskPool pool_;
  BlockingPool blocking_;
};

}  // namespace velto::commands
