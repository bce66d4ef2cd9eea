#include "updater/libraries.hpp"

#include <dlfcn.h>

#include <string>

#include "qyn/desktop/updater.hpp"

namespace qyn::desktop::libraries {
namespace {

// The file names carry the ABI versions the headers describe: libcurl's has been 4 since 2006,
// libsodium's 23 since 2017.
constexpr const char* curl_file = "libcurl.so.4";
constexpr const char* sodium_file = "libsodium.so.23";

std::string loader_reason() {
    const char* reason = dlerror();
    return reason ? reason : "unknown reason";
}

template <typename Function>
void resolve(Function& slot, void* library, const char* file_name, const char* name) {
    slot = reinterpret_cast<Function>(entry_point(library, file_name, name));
}

Curl load_curl() {
    void* library = open_for_good(curl_file);
    Curl api{};
    resolve(api.global_init, library, curl_file, "curl_global_init");
    resolve(api.easy_init, library, curl_file, "curl_easy_init");
    resolve(api.easy_setopt, library, curl_file, "curl_easy_setopt");
    resolve(api.easy_perform, library, curl_file, "curl_easy_perform");
    resolve(api.easy_getinfo, library, curl_file, "curl_easy_getinfo");
    resolve(api.easy_strerror, library, curl_file, "curl_easy_strerror");
    resolve(api.easy_cleanup, library, curl_file, "curl_easy_cleanup");
    resolve(api.slist_append, library, curl_file, "curl_slist_append");
    resolve(api.slist_free_all, library, curl_file, "curl_slist_free_all");
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw UpdateError("libcurl cannot be initialised");
    }
    return api;
}

Sodium load_sodium() {
    void* library = open_for_good(sodium_file);
    Sodium api{};
    resolve(api.init, library, sodium_file, "sodium_init");
    resolve(api.base642bin, library, sodium_file, "sodium_base642bin");
    resolve(api.generichash, library, sodium_file, "crypto_generichash");
    resolve(api.sign_verify_detached, library, sodium_file, "crypto_sign_verify_detached");
    if (api.init() < 0) throw UpdateError("libsodium cannot be initialised");
    return api;
}

}  // namespace

void* open_for_good(const char* file_name) {
    void* library = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        throw UpdateError(std::string("cannot open ") + file_name + ": " + loader_reason());
    }
    return library;
}

void* entry_point(void* library, const char* file_name, const char* name) {
    dlerror();
    void* address = dlsym(library, name);
    if (!address) {
        throw UpdateError(std::string(file_name) + " has no " + name + ": " + loader_reason());
    }
    return address;
}

// A static whose initialiser throws is initialised again on the next call, so a library that
// was missing once is looked for again at the next update check.
const Curl& curl() {
    static const Curl api = load_curl();
    return api;
}

const Sodium& sodium() {
    static const Sodium api = load_sodium();
    return api;
}

}  // namespace qyn::desktop::libraries
