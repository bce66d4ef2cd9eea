// A value or the plain-text reason it could not be had. Failure texts travel unchanged to the
// page, which shows them after its own sentence, so they are never wrapped or translated.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qyn {

struct Failure {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
   public:
    Result(T value) : state_(std::move(value)) {}
    Result(Failure failure) : state_(std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& error() const { return std::get<1>(state_).text; }

   private:
    std::variant<T, Failure> state_;
};

struct Done {};
using Status = Result<Done>;
inline Status success() {
    return Done{};
}

}  // namespace qyn
