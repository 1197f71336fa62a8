/*
 * Declares a QMainWindow subclass that adds nothing but a constructor.
 */
#pragma once

#include <QMainWindow>

namespace casebind::gui {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace casebind::gui
