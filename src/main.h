#pragma once

// The library's entry: what the host program calls once its QApplication and its one
// window exist. Not named `main`: on Windows Qt renames the host's `main` to `qMain`.

#include <QCoro/QCoroTask>

class QMainWindow;

namespace fenbridge {

class FenbridgeApp;

// Opens the settings store (and waits until it has loaded), builds the one
// AppController with it, builds the root view FenbridgeApp and places it in `window`,
// which it then shows. Nobody is signed in, so the first screen is always the sign-in
// screen. The store and the controller live until the process ends: they are not torn
// down at exit, so a sync under way simply stops with the process.
QCoro::Task<FenbridgeApp *> startApplication(QMainWindow *window);

} // namespace fenbridge
