#pragma once
// A file system path as the system spells it: UTF-16 on Windows, bytes elsewhere, with the few
// operations the agent needs. The C++ library's path type stays out of tavrin.exe because on
// Windows it links the library's whole locale machinery (about 750 KB of a 1.5 MB program).
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::platform {

class Path {
 public:
#ifdef _WIN32
  using value_type = wchar_t;
  static constexpr value_type Separator = L'\\';
#else
  using value_type = char;
  static constexpr value_type Separator = '/';
#endif
  using string_type = std::basic_string<value_type>;

  Path() = default;
  explicit Path(string_type native) : native_(std::move(native)) {}
  // To and from any path type that holds the same native text: std::filesystem::path, which tests
  // and tools use. Never in the product: on Windows it would link what this type keeps out.
  template <class P>
  requires(!std::same_as<P, Path>) && requires(const P& p) {
    { p.native() } -> std::convertible_to<const string_type&>;
  }
  Path(const P& p) : native_(p.native()) {}  // NOLINT(google-explicit-constructor)
  template <class P>
  requires(!std::same_as<P, Path>) &&
      std::same_as<typename P::string_type, string_type>&& std::constructible_from<P, const string_type&> operator P()
          const {  // NOLINT(google-explicit-constructor)
    return P(native_);
  }

  const string_type& native() const { return native_; }
  const value_type* c_str() const { return native_.c_str(); }
  bool empty() const { return native_.empty(); }

  // The last part ("hosts" of ".../etc/hosts"); empty when the path ends with a separator.
  Path filename() const;
  // All but the last part; a root ("/", "C:\") stays itself, a bare name has an empty parent.
  Path parent_path() const;

  // `rhs` (a relative name) under this path, joined by one separator.
  friend Path operator/(const Path& lhs, const Path& rhs);
  friend Path operator/(const Path& lhs, std::string_view utf8Name);
  // The same path with `tail` appended to its last part.
  Path& operator+=(const Path& tail) {
    native_ += tail.native_;
    return *this;
  }
  Path& operator+=(std::string_view utf8Tail);
  friend bool operator==(const Path&, const Path&) = default;

  static bool isSeparator(value_type c) {
#ifdef _WIN32
    return c == L'\\' || c == L'/';
#else
    return c == '/';
#endif
  }

 private:
  string_type native_;
};

// UTF-8 text to a path and back; on Windows the narrow code page is never involved.
Path toPath(const std::string& utf8);
std::string fromPath(const Path& p);

}  // namespace tavrin::platform
