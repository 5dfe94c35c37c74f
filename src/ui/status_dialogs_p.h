#pragma once

// What the status actions' dialogs share (status_actions.cpp, status_writeback.cpp).

#include <QString>

class QDialog;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace fenbridge {

// Names the dialog, titles it, sets its least width and its margins, and puts the title
// label ("dialogTitle") on top. Returns the dialog's layout for the rest.
QVBoxLayout *dialogFrame(QDialog *dialog, const QString &name, const QString &title, int width);

// Plain text that wraps and can be selected; `name` is its object name, when given.
QLabel *selectableText(const QString &text, QWidget *parent, const QString &name = {});

} // namespace fenbridge
