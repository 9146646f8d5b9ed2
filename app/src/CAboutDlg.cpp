/*
 * Hands the About template, which must exist, to the base dialog.
 */
#include "app/src/CAboutDlg.h"

#include "app/res/Resources.h"

namespace zavora {

CAboutDlg::CAboutDlg() : ui::Dialog(*res::DialogTemplate(res::kIddAbout)) {}

}  // namespace zavora
