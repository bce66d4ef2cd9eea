#pragma once

#include <stdexcept>

namespace qyn::desktop {

/// A failure of the framework itself (building the app, a window, a menu).
class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

}  // namespace qyn::desktop
