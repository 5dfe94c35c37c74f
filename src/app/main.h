#pragma once

// The library's entry: what the host program calls once its QApplication and its one
// window exist. Not named `main`: on Windows Qt renames the host's `main` to `qMain`.

#include <QCoro/QCoroTask>
#include <functional>

class QMainWindow;

namespace fenbridge {

class FenbridgeApp;

// Makes sure this is the only Fenbridge on the user's settings, opens the settings store
// (and waits until it has loaded), builds the one AppController with it, builds the root
// view FenbridgeApp and places it in `window`, which it then shows. Nobody is signed in, so
// the first screen is always the sign-in screen. The store and the controller live until
// the process ends: they are not torn down at exit, so a sync under way simply stops with
// the process.
// Answers nullptr, having shown nothing, when another Fenbridge already runs on the same
// settings: that one was asked to bring its window forward, and this one has nothing to do.
// Throws std::runtime_error when it cannot tell (the settings folder cannot be written, or the
// running copy does not answer).
QCoro::Task<FenbridgeApp *> startApplication(QMainWindow *window);

// What the host runs: startApplication, and the end of the program where there is nothing to
// show. After a hand-over to the copy already running, `end(0)`. After a failure, the reason
// in a box (a program without a console has no other place to say it) and `end(1)` once the
// user has closed the box.
QCoro::Task<void> startProgram(QMainWindow *window, std::function<void(int)> end);

} // namespace fenbridge
