#pragma once
// The About box.

#include "app/ui/Dialog.h"

namespace zavora {

// The About box on template 100 ("Info download"): the icon, the program's
// name, the copyright notice and an OK button that closes it. No handlers of
// its own.
class CAboutDlg : public ui::Dialog {
public:
    CAboutDlg();
};

}  // namespace zavora
