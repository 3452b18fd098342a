// The bridge: bound service methods callable from the page by id. The id is the
// 32-bit FNV-1a hash of "pellinor/services.<Type>.<Method>"; arguments arrive as a
// JSON array in declared order and are converted to the method's parameter types
// (records through their from_json); the result goes back as JSON text, written
// straight into the answer by an AppendJson(out, value) found beside the
// value's type, else through its to_json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace pellinor::shell {

inline constexpr std::string_view kServicesPackage = "pellinor/services";

constexpr uint32_t Fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

inline std::string QualifiedMethodName(std::string_view type, std::string_view method) {
  return std::string(kServicesPackage) + "." + std::string(type) + "." + std::string(method);
}

class Bridge {
 public:
  // Answers with the result as JSON text.
  using Handler = std::function<Result<std::string>(const Json& args)>;

  // Registers a handler under the id of name; a second name with the same id is
  // refused (the table test keeps that from happening).
  Result<> Register(std::string name, Handler handler);
  // The answer as the page receives it.
  Result<std::string> Answer(uint32_t id, const Json& args) const;
  // The answer read back as a value.
  Result<Json> Call(uint32_t id, const Json& args) const;
  bool Has(uint32_t id) const;
  std::string NameOf(uint32_t id) const;
  size_t size() const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const Handler> handler;
  };
  mutable std::mutex mu_;
  std::map<uint32_t, Entry> methods_;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <class T>
Result<T> ArgFromJson(const Json& args, size_t index) {
  const Json& v = args[index];
  try {
    if constexpr (std::is_same_v<T, Json>) {
      return v;
    } else {
      return v.get<T>();
    }
  } catch (const std::exception& e) {
    return Fail(Format("argument %d: %s", index + 1, e.what()), std::string(codes::kInvalid));
  }
}

template <class T>
concept WritesJsonText = requires(std::string& out, const T& value) { AppendJson(out, value); };

template <class T>
std::string ToJsonText(const T& value) {
  if constexpr (WritesJsonText<T>) {
    std::string out;
    AppendJson(out, value);
    return out;
  } else {
    return DumpJson(Json(value));
  }
}

template <class R>
Result<std::string> ResultToText(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      return std::string("null");
    } else {
      return ToJsonText(*r);
    }
  } else {
    return ToJsonText(r);
  }
}

template <class S, class R, class... Args, size_t... I>
Result<std::string> Invoke(S* svc, R (S::*method)(Args...), const Json& args,
                           std::index_sequence<I...>) {
  std::tuple<Result<std::decay_t<Args>>...> parsed{ArgFromJson<std::decay_t<Args>>(args, I)...};
  Error first;
  bool bad = false;
  (([&] {
     if (!bad && !std::get<I>(parsed)) {
       first = std::get<I>(parsed).error();
       bad = true;
     }
   }()),
   ...);
  if (bad) return std::unexpected(first);
  if constexpr (std::is_void_v<R>) {
    (svc->*method)(std::move(*std::get<I>(parsed))...);
    return std::string("null");
  } else {
    return ResultToText((svc->*method)(std::move(*std::get<I>(parsed))...));
  }
}

}  // namespace detail

// Binds svc->method under "pellinor/services.<type>.<method_name>"; parameter
// types are taken from the member function pointer.
template <class S, class R, class... Args>
Result<> BindMethod(Bridge& bridge, std::string_view type, std::string_view method_name,
                    std::shared_ptr<S> svc, R (S::*method)(Args...)) {
  if (!svc) return {};
  return bridge.Register(
      QualifiedMethodName(type, method_name), [svc, method](const Json& args) -> Result<std::string> {
        if (!args.is_array()) return Fail("arguments must be a JSON array", std::string(codes::kInvalid));
        if (args.size() != sizeof...(Args))
          return Fail(Format("expected %d arguments, got %d", sizeof...(Args), args.size()),
                      std::string(codes::kInvalid));
        return detail::Invoke(svc.get(), method, args, std::index_sequence_for<Args...>{});
      });
}

}  // namespace pellinor::shell
