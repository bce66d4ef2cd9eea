// Placeholder until the GTK backend lands.
#include "qyn/desktop/application.hpp"

namespace qyn::desktop {

int run(const Context&, Builder) { throw Error("no desktop backend yet"); }

}  // namespace qyn::desktop
