#pragma once
// The application's resources: the string table, the dialog templates, the
// panel picture and the icon, all compiled into the program.

#include <string>

#include "app/ui/UiTypes.h"

namespace zavora::res {

// String ids.
constexpr unsigned kIdsAboutMenu = 101;          // window-menu item of the About box
constexpr unsigned kIdsAppName = 104;            // "Quorvia Software Downloader"
constexpr unsigned kIdsErrorCaption = 106;       // "Errore"
constexpr unsigned kIdsServerUnreachable = 108;  // retry box before the manifest
constexpr unsigned kIdsConnectionFailed = 109;   // retry box of a file
constexpr unsigned kIdsHeadline = 111;           // "Downloading %s"
constexpr unsigned kIdsErrorReading = 112;       // "Error reading %s"
constexpr unsigned kIdsErrorOpening = 113;       // "Error opening %s"
constexpr unsigned kIdsTotalProgress = 114;
constexpr unsigned kIdsFileProgress = 115;
constexpr unsigned kIdsLaunchError = 116;
constexpr unsigned kIdsCancelled = 117;  // "Download annullato"
constexpr unsigned kIdsFileFailed = 118;
constexpr unsigned kIdsLowDiskSpace = 120;
constexpr unsigned kIdsUnknownProduct = 129;
constexpr unsigned kIdsPanelTextColor = 131;  // "255,255,255"
constexpr unsigned kIdsInvalidFilename = 132;
constexpr unsigned kIdsBaseUrl = 133;  // base address of the file server
constexpr unsigned kIdsTitleFormat = 134;
constexpr unsigned kIdsInstallDeclined = 135;
// Start-up refusals: the folder (with one of the reasons after it), a second
// run on the folder, no home folder.
constexpr unsigned kIdsFolderRefused = 140;   // folder, reason
constexpr unsigned kIdsAlreadyRunning = 141;  // folder
constexpr unsigned kIdsNoHomeFolder = 142;
constexpr unsigned kIdsFolderIsLink = 143;
constexpr unsigned kIdsFolderNotAFolder = 144;
constexpr unsigned kIdsFolderOtherOwner = 145;
constexpr unsigned kIdsFolderOpenToOthers = 146;
constexpr unsigned kIdsFolderSharedGroup = 147;
constexpr unsigned kIdsFolderUnusable = 148;
// The reasons that name a folder or link on the folder's path (the folder or
// link).
constexpr unsigned kIdsPathOpenToOthers = 165;
constexpr unsigned kIdsPathOtherOwner = 166;
constexpr unsigned kIdsPathSharedGroup = 167;
// Why a transfer failed, the line under the retry box's text.
constexpr unsigned kIdsReasonOtherHost = 150;
constexpr unsigned kIdsReasonExpired = 151;
constexpr unsigned kIdsReasonNotYetValid = 152;
constexpr unsigned kIdsReasonUntrusted = 153;
constexpr unsigned kIdsReasonWeakKey = 154;
constexpr unsigned kIdsReasonKeyUsage = 155;
constexpr unsigned kIdsReasonNameConstraints = 156;
constexpr unsigned kIdsReasonCertUnverified = 157;
constexpr unsigned kIdsReasonDiskFull = 158;
constexpr unsigned kIdsReasonNameTooLong = 159;
constexpr unsigned kIdsReasonStalled = 160;  // bytes a second, seconds
constexpr unsigned kIdsReasonTooManyRedirects = 161;
constexpr unsigned kIdsReasonRedirectScheme = 162;
constexpr unsigned kIdsReasonRedirectToHttp = 163;
constexpr unsigned kIdsReasonRedirectInvalid = 164;
constexpr unsigned kIdsReasonHandshake = 168;
constexpr unsigned kIdsReasonTooManyInterim = 169;
// The installer not launched (path, reason): its folder can no longer be
// used (folder, one of the folder reasons), or it is no longer the file
// verified.
constexpr unsigned kIdsNotLaunched = 170;
constexpr unsigned kIdsNotLaunchedFolder = 171;
constexpr unsigned kIdsNotLaunchedChanged = 172;
constexpr unsigned kIdsProductFirst = 300;  // product table rows 300..317
constexpr unsigned kIdsProductLast = 317;

// Dialog templates, controls, pictures and commands.
constexpr int kIddAbout = 100;
constexpr int kIddDownload = 105;
constexpr int kIdcProgress = 123;
constexpr int kIdcFileLine = 124;
constexpr int kIdcTotalLine = 125;
constexpr int kIdcHeadline = 126;
constexpr int kIdcPanel = 127;
constexpr int kIdrIcon = 122;
constexpr int kIdbPanelPicture = 130;
constexpr unsigned kIdmAbout = 16;  // window-menu command of the About box

// The text of a string resource; empty when the id does not exist.
std::wstring LoadString(unsigned id);

// Tests only: replaces the text of a string (an empty text included) until
// cleared.
void overrideStringForTest(unsigned id, const std::wstring& text);
void clearStringOverridesForTest();

// A dialog template by id; null when it does not exist.
const ui::DlgTemplate* DialogTemplate(int id);

// Picture 130 (RGB) and icon 122 (RGBA); empty views for other ids.
ui::ImageView Picture(int id);
ui::ImageView Icon(int id);

}  // namespace zavora::res
