// Owning wrappers for the GLib handles the backend receives, so that no early return or
// exception can leak one.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace qyn::desktop::gtk {

/// Holds one reference to a GObject; adopts the reference it is given.
template <class T>
class GObjectPtr {
   public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* adopted) : object_(adopted) {}
    GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() {
        if (object_) g_object_unref(object_);
    }

    /// Takes a new reference to an object owned elsewhere (a "transfer none" result).
    static GObjectPtr ref(T* borrowed) {
        if (borrowed) g_object_ref(borrowed);
        return GObjectPtr(borrowed);
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

   private:
    T* object_ = nullptr;
};

/// A GError out-parameter: pass out() to the call, then test and read it (or hand get() on to
/// a call that borrows it).
class GErrorPtr {
   public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() { clear(); }

    GError** out() {
        clear();
        return &error_;
    }
    GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    std::string message() const { return error_ ? error_->message : ""; }

   private:
    void clear() { g_clear_error(&error_); }
    GError* error_ = nullptr;
};

struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
/// A string the caller must g_free.
using GCharPtr = std::unique_ptr<char, GFree>;

inline std::string take_string(char* owned) {
    GCharPtr holder(owned);
    return holder ? std::string(holder.get()) : std::string();
}

struct GBytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

}  // namespace qyn::desktop::gtk
