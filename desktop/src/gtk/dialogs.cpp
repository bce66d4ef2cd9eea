#include "gtk/dialogs.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "gtk/gobject_ptr.hpp"
#include "gtk/guard.hpp"

namespace qyn::desktop::gtk {

struct Dialogs::Open {
    Dialogs* owner;
    GtkWidget* dialog;
    std::promise<std::pair<int, std::string>> promise;
    bool answered = false;

    void answer(std::pair<int, std::string> result) {
        if (std::exchange(answered, true)) return;
        promise.set_value(std::move(result));
    }
};

Dialogs::Dialogs(UiThread& ui, std::string caption) : ui_(ui), caption_(std::move(caption)) {}

std::pair<int, std::string> Dialogs::run(const Make& make) {
    if (ui_.is_current()) {
        // Misuse, but it must not deadlock: a nested loop keeps the UI alive meanwhile.
        GtkWidget* dialog = make();
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        std::string file;
        if (GTK_IS_FILE_CHOOSER(dialog)) {
            file = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        }
        gtk_widget_destroy(dialog);
        return {response, file};
    }

    std::future<std::pair<int, std::string>> answered;
    ui_.run([&] {
        auto open = std::make_shared<Open>(Open{this, make(), {}});
        answered = open->promise.get_future();
        g_signal_connect(open->dialog, "response", G_CALLBACK(&Dialogs::on_response), open.get());
        g_signal_connect(open->dialog, "destroy", G_CALLBACK(&Dialogs::on_destroy), open.get());
        open_.push_back(open);
        gtk_widget_show_all(open->dialog);
        gtk_window_present(GTK_WINDOW(open->dialog));
    });
    // Not shown: the application is ending.
    if (!answered.valid()) return {GTK_RESPONSE_CANCEL, {}};
    return answered.get();
}

void Dialogs::on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* open = static_cast<Open*>(data);
    guarded("a dialog answer", [&] {
        std::string file;
        if (response == GTK_RESPONSE_ACCEPT && GTK_IS_FILE_CHOOSER(dialog)) {
            file = take_string(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        }
        open->answer({response, std::move(file)});
    });
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void Dialogs::on_destroy(GtkWidget*, gpointer data) {
    // A dialog also goes away with the application; its caller must still get an answer.
    auto* open = static_cast<Open*>(data);
    open->answer({GTK_RESPONSE_CANCEL, {}});
    auto& list = open->owner->open_;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& entry) { return entry.get() == open; }),
               list.end());
}

void Dialogs::cancel_all() {
    const auto open = open_;
    for (const auto& entry : open) gtk_widget_destroy(entry->dialog);
}

GtkWidget* Dialogs::message_box(GtkMessageType type, GtkButtonsType buttons,
                                const std::string& text) const {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption_.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    return dialog;
}

void Dialogs::message(MessageKind kind, const std::string& text) {
    const GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
    run([&] { return message_box(type, GTK_BUTTONS_OK, text); });
}

bool Dialogs::ask(const std::string& text, const std::string& ok_label,
                  const std::string& cancel_label) {
    const auto [response, file] = run([&] {
        GtkWidget* dialog = message_box(GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, text);
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL,
                               ok_label.c_str(), GTK_RESPONSE_OK, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        return dialog;
    });
    return response == GTK_RESPONSE_OK;
}

std::optional<std::string> Dialogs::save(const std::string& suggested_name) {
    const auto [response, file] = run([&] {
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
        return dialog;
    });
    if (response != GTK_RESPONSE_ACCEPT || file.empty()) return std::nullopt;
    return file;
}

}  // namespace qyn::desktop::gtk
