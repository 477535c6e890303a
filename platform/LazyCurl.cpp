// libcurl loaded on the first call into it rather than when the program starts: its chain of
// libraries (TLS, LDAP, SSH, Kerberos, IDN, ...) is most of what the Updater loads beyond Qt, and
// nothing before the first transfer needs it. Each function the HTTP layer calls is defined here
// with libcurl's own declaration and forwards to the library's definition, found once.
// Without the library, the calls fail as libcurl's own do when it cannot start a transfer
// (CURLE_FAILED_INIT, a null handle), so the program reports a failed download instead of not
// starting at all.
#define CURL_DISABLE_TYPECHECK  // the checking macros would hide the functions defined here
#include <curl/curl.h>

#include "Log.h"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

void* Library() {
  static void* const handle = [] {
    void* library = ::dlopen(KORVANTA_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      korvanta::platform::Log(korvanta::platform::log::kHttp,
                              std::string("cannot load " KORVANTA_CURL_SONAME ": ") + (why ? why : "unknown error"));
    }
    return library;
  }();
  return handle;
}

template <typename Function>
Function* Resolve(const char* name) {
  void* library = Library();
  return library ? reinterpret_cast<Function*>(::dlsym(library, name)) : nullptr;
}

constexpr char kUnavailable[] = "libcurl cannot be loaded";

}  // namespace

#define KORVANTA_FORWARD(result, name, params, args, fallback)           \
  extern "C" result name params {                                        \
    static const auto real = Resolve<decltype(::name)>(#name);           \
    if (!real) return fallback;                                          \
    return real args;                                                    \
  }

KORVANTA_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
KORVANTA_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
KORVANTA_FORWARD(void, curl_easy_cleanup, (CURL * handle), (handle), )
KORVANTA_FORWARD(CURLcode, curl_easy_pause, (CURL * handle, int bitmask), (handle, bitmask), CURLE_FAILED_INIT)
KORVANTA_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code), kUnavailable)
KORVANTA_FORWARD(void, curl_free, (void* p), (p), )
KORVANTA_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
KORVANTA_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
KORVANTA_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle), (multi, handle),
                 CURLM_INTERNAL_ERROR)
KORVANTA_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle), (multi, handle),
                 CURLM_INTERNAL_ERROR)
KORVANTA_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left), nullptr)
KORVANTA_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running),
                 CURLM_INTERNAL_ERROR)
KORVANTA_FORWARD(CURLMcode, curl_multi_poll,
                 (CURLM * multi, struct curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready),
                 (multi, extra, count, timeoutMs, ready), CURLM_INTERNAL_ERROR)
KORVANTA_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
KORVANTA_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code), kUnavailable)
KORVANTA_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text),
                 nullptr)
KORVANTA_FORWARD(void, curl_slist_free_all, (struct curl_slist * list), (list), )
KORVANTA_FORWARD(CURLU*, curl_url, (void), (), nullptr)
KORVANTA_FORWARD(void, curl_url_cleanup, (CURLU * url), (url), )
KORVANTA_FORWARD(CURLUcode, curl_url_get, (CURLU * url, CURLUPart part, char** text, unsigned int flags),
                 (url, part, text, flags), CURLUE_OUT_OF_MEMORY)
KORVANTA_FORWARD(CURLUcode, curl_url_set, (CURLU * url, CURLUPart part, const char* text, unsigned int flags),
                 (url, part, text, flags), CURLUE_OUT_OF_MEMORY)
KORVANTA_FORWARD(const char*, curl_url_strerror, (CURLUcode code), (code), kUnavailable)
KORVANTA_FORWARD(curl_version_info_data*, curl_version_info, (CURLversion age), (age), nullptr)

// An option's number tells the type of its one argument; each is read as that type and passed on.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static const auto real = Resolve<decltype(::curl_easy_setopt)>("curl_easy_setopt");
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = real(handle, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(args, curl_off_t));
  } else {
    result = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every item is written through a pointer to the caller's variable.
extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static const auto real = Resolve<decltype(::curl_easy_getinfo)>("curl_easy_getinfo");
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return real(handle, info, where);
}
