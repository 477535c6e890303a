// A shared library opened when it is first needed rather than when the program starts, and its
// functions looked up with the exact types their own header declares.
//
// The Updater's first frame needs none of the network and archive libraries, yet linking them
// makes the dynamic loader map and relocate about thirty libraries (libcurl's TLS, Kerberos, LDAP
// and SSH chain, libzip's libcrypto) before main(); opening them on first use moves that cost to
// the first transfer, where a few milliseconds do not show.
#pragma once

#include <mutex>
#include <string>

namespace korvanta::platform {

// The libraries the programs open at first use, by their ABI names: the one place that names them,
// for the code that opens them, the test that each is there, and packagers (see README).
inline constexpr char kCurlSoname[] = "libcurl.so.4";      // HTTP (Http.cpp)
inline constexpr char kZipSoname[] = "libzip.so.4";        // archives (ZipLibrary.cpp)
inline constexpr char kCryptoSoname[] = "libcrypto.so.3";  // fast SHA-256 (Signing.cpp)
inline constexpr const char* kLoadedAtFirstUse[] = {kCurlSoname, kZipSoname, kCryptoSoname};

class SharedLibrary {
 public:
  // `soname`: the library's ABI name ("libcurl.so.4"), so a new major version is never taken
  // for the one the program was built against.
  explicit SharedLibrary(const char* soname) noexcept : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens the library (once; thread-safe) and looks up every function of `bind`, which assigns
  // through Bind(). False, with Error() saying why, when the library or a function is missing.
  template <class Binder>
  bool Load(Binder bind) noexcept {
    std::call_once(once_, [&] {
      if (Open()) loaded_ = bind(*this) && error_.empty();
    });
    return loaded_;
  }
  const std::string& Error() const { return error_; }

  // Sets `function` to the library's symbol `name`, typed as declared; false when it is missing.
  template <class Function>
  bool Bind(Function& function, const char* name) noexcept {
    // POSIX guarantees that an object pointer from dlsym converts to a function pointer.
    function = reinterpret_cast<Function>(Symbol(name));
    return function != nullptr;
  }

 private:
  bool Open() noexcept;
  void* Symbol(const char* name) noexcept;

  const char* soname_;
  void* handle_ = nullptr;
  std::once_flag once_;
  bool loaded_ = false;
  std::string error_;
};

}  // namespace korvanta::platform
