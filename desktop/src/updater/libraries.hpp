// libcurl and libsodium, opened the first time the updater needs them.
//
// The shell checks for updates only when the user asks, yet linking these libraries would load
// them, and the TLS, LDAP, SSH and Kerberos libraries libcurl pulls in, into every start of
// every role: about 4 MiB of memory and a dozen more libraries for the loader to relocate before
// the window can open. Opened here instead, they cost nothing until the first update check.
//
// Each entry point is typed from the library's own header, so a call through it is checked
// exactly like a direct call. The libraries stay loaded until the process ends: libcurl's global
// state and the TLS library behind it are not meant to be unloaded.
#pragma once

#include <curl/curl.h>
#include <sodium.h>

namespace qyn::desktop::libraries {

struct Curl {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

struct Sodium {
    decltype(&::sodium_init) init;
    decltype(&::sodium_base642bin) base642bin;
    decltype(&::crypto_generichash) generichash;
    decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

/// libcurl's entry points, with curl_global_init already called. Throws UpdateError naming
/// the library when it cannot be opened; the next call tries again.
const Curl& curl();

/// libsodium's entry points, with sodium_init already called. Throws UpdateError as curl().
const Sodium& sodium();

/// Opens the library with this file name and gives back its handle, which is never closed.
/// Throws UpdateError with the loader's reason when it cannot. Used by curl() and sodium().
void* open_for_good(const char* file_name);

/// The named entry point of an opened library. Throws UpdateError when it has none.
void* entry_point(void* library, const char* file_name, const char* name);

}  // namespace qyn::desktop::libraries
