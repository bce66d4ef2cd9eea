// Native message boxes and the save dialog, asked for from threads other than the UI thread.
//
// None is attached to a window: a message box stands for the application, whichever window
// is in front, and is modal to all of them; the save dialog is the toolkit's plain one, with
// no title, filter or starting folder of ours.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/ui_thread.hpp"
#include "qyn/desktop/application.hpp"

namespace qyn::desktop::gtk {

class Dialogs {
   public:
    /// caption is the product name every message box is titled with.
    Dialogs(UiThread& ui, std::string caption);

    void message(MessageKind kind, const std::string& text);
    /// An information box with a confirming and a declining button; true for the first.
    bool ask(const std::string& text, const std::string& ok_label, const std::string& cancel_label);
    std::optional<std::string> save(const std::string& suggested_name);

    /// Answers every open dialog with "cancel" and closes it (UI thread, when the loop ended),
    /// so that no caller waits for a dialog that can no longer be answered.
    void cancel_all();

   private:
    struct Open;
    using Make = std::function<GtkWidget*()>;
    /// Shows the dialog and blocks the calling thread, not the UI, until it is answered; the
    /// response and, for a save dialog, the chosen file.
    std::pair<int, std::string> run(const Make& make);
    static void on_response(GtkDialog* dialog, int response, gpointer data);
    static void on_destroy(GtkWidget* dialog, gpointer data);

    /// A modal message box of the kind, captioned with the product name, centred on the screen.
    GtkWidget* message_box(GtkMessageType type, GtkButtonsType buttons,
                           const std::string& text) const;

    UiThread& ui_;
    std::string caption_;
    std::vector<std::shared_ptr<Open>> open_;  // UI thread only
};

}  // namespace qyn::desktop::gtk
