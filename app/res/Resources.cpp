/*
 * Keeps the program's texts, dialog layouts and images in constant tables and finds them by
 * numeric id. LoadString asks the override map first and the built-in table second, then widens
 * the UTF-8 text, so a test can swap a string while the table stays constant. That map is the one
 * piece of state here that changes at run time, and its users hold g_overrideLock. Templates point
 * at item arrays and image views at pixel arrays that last as long as the program, so callers of
 * DialogTemplate, Picture and Icon have nothing to free.
 */
#include "app/res/Resources.h"

#include <map>
#include <mutex>

#include "app/ui/WideText.h"

namespace zavora::res {

namespace {

// The pictures, drawn by tools/gen_app_pictures.py at build time.
#include "AppPictures.inc"

struct StringEntry {
    unsigned id;
    const char* utf8;
};

// A macro, not a constant, because the compiler joins adjacent string literals: string 108 takes
// the host name into its middle this way. ZV_DOWNLOAD_BASE_URL must be a string literal too, since
// it initialises a const char* in the table.
#define ZV_SITE "www.quorvia.example"
// The file server's base address comes from the build (ZV_DOWNLOAD_BASE_URL).
#ifndef ZV_DOWNLOAD_BASE_URL
#define ZV_DOWNLOAD_BASE_URL "https://downloads.invalid/"
#endif

// Placeholders must match the callers' arguments in order and type: string 120 gets the drive
// twice and then a number, hence %s, %s, %d. A literal percent sign is doubled, as in string 115.
// Accented letters are UTF-8 bytes, \xC3\xA8 being U+00E8. A hex escape swallows every hex digit
// after it, so a text with a digit or a letter from a to f right behind one must be split into two
// literals there. Product rows are split at their first comma: "vxo,Quorvia Verdalia" gives the
// code vxo and the name after it.
constexpr StringEntry kStrings[] = {
    {101, "&Info su Quorvia Software Downloader..."},
    {104, "Quorvia Software Downloader"},
    {106, "Errore"},
    {108,
     "Il downloader non \xC3\xA8 riuscito a raggiungere il server.\n\nQuesto di solito \xC3\xA8 "
     "causato da un programma antivirus o da un firewall che blocca l'accesso a Internet al "
     "downloader.\n\nSe continui a riscontrare questo errore, visita " ZV_SITE
     " e fai clic su Supporto"},
    {109,
     "Il downloader non \xC3\xA8 riuscito a raggiungere il server. Controlla la tua connessione "
     "Internet e riprova.\n\nSe continui a riscontrare questo errore, contatta Quorvia Software "
     "per il supporto"},
    {111, "Downloading %s"},
    {112, "Error reading %s"},
    {113, "Error opening %s"},
    {114, "Avanzamento tot.: %d/%d MB%s"},
    {115, "Downloading: %s (%d%%)"},
    {116, "Errore %u avviando %s"},
    {117, "Download annullato"},
    {118, "Errore download %s. Contatta Quorvia Software per assistenza."},
    {120,
     "L'unit\xC3\xA0 %s non dispone di spazio su disco sufficiente per eseguire questo programma. "
     "Assicurati che %s abbia almeno %d GB di spazio libero e riprova."},
    {129, "Unknown Product"},
    {131, "255,255,255"},
    {132, "Invalid downloader filename"},
    {133, ZV_DOWNLOAD_BASE_URL},
    {134, "%04d Aggiornamento 23.19"},
    {135,
     "L'installazione \xC3\xA8 stata annullata o scaduta. Fai clic su S\xC3\xAC quando ti viene "
     "chiesto di consentire a questa app di apportare modifiche al tuo dispositivo.\n\nVuoi "
     "provare a eseguire nuovamente il programma di installazione?"},
    {140,
     "La cartella di download %s non pu\xC3\xB2 essere usata: %s. Non \xC3\xA8 stato "
     "scaricato nulla."},
    {141, "Un download in %s \xC3\xA8 gi\xC3\xA0 in corso."},
    {142,
     "Non \xC3\xA8 stata trovata la cartella home dell'utente: non c'\xC3\xA8 un posto dove "
     "salvare i file. Non \xC3\xA8 stato scaricato nulla."},
    {143, "\xC3\xA8 un collegamento simbolico"},
    {144, "non \xC3\xA8 una cartella"},
    {145, "appartiene a un altro utente"},
    {146, "altri utenti possono scriverci"},
    {147, "il suo gruppo ha altri membri"},
    {148, "non pu\xC3\xB2 essere creata o aperta"},
    {150, "Il certificato del server \xC3\xA8 stato rilasciato per un altro host."},
    {151, "Il certificato del server \xC3\xA8 scaduto."},
    {152, "Il certificato del server non \xC3\xA8 ancora valido."},
    {153, "Il certificato del server non \xC3\xA8 attendibile."},
    {154, "Il certificato del server usa una chiave o una firma troppo debole."},
    {155, "Il certificato del server non pu\xC3\xB2 essere usato per un server web sicuro."},
    {156,
     "Il certificato del server riporta un nome che il suo emittente non pu\xC3\xB2 "
     "certificare."},
    {157, "Non \xC3\xA8 stato possibile verificare il certificato del server."},
    {158, "Il disco \xC3\xA8 pieno."},
    {159, "Un nome di file \xC3\xA8 troppo lungo."},
    {160, "Il server ha inviato meno di %u byte al secondo per %u secondi."},
    {161, "Il server ha reindirizzato il download troppe volte."},
    {162,
     "Il server ha reindirizzato il download a un indirizzo che non \xC3\xA8 n\xC3\xA9 http "
     "n\xC3\xA9 https."},
    {163, "Il server ha reindirizzato il download da HTTPS a HTTP non protetto."},
    {164, "Il server ha reindirizzato il download a un indirizzo non valido."},
    {165, "altri utenti possono scrivere in %s, una cartella del suo percorso"},
    {166, "%s, sul suo percorso, appartiene a un altro utente"},
    {167, "il gruppo di %s, una cartella del suo percorso, ha altri membri"},
    {168, "Il server non ha completato la connessione sicura."},
    {169, "Il server ha inviato troppe risposte provvisorie (1xx)."},
    {170, "Il programma di installazione %s non \xC3\xA8 stato avviato: %s."},
    {171, "la sua cartella %s non pu\xC3\xB2 pi\xC3\xB9 essere usata, perch\xC3\xA9 %s"},
    {172, "non \xC3\xA8 pi\xC3\xB9 il file verificato"},
    {300, "vxo,Quorvia Verdalia"},
    {301, "jfo,Quorvia Aquenta"},
    {302, "code,Product name"},
    {303, "code,Product name"},
    {304, "code,Product name"},
    {305, "code,Product name"},
    {306, "code,Product name"},
    {307, "code,Product name"},
    {308, "code,Product name"},
    {309, "code,Product name"},
    {310, "code,Product name"},
    {311, "code,Product name"},
    {312, "code,Product name"},
    {313, "code,Product name"},
    {314, "code,Product name"},
    {315, "code,Product name"},
    {316, "code,Product name"},
    {317, "code,Product name"},
    {318, "code,Product name"},
};

#undef ZV_SITE

// Test replacements; the lock keeps a test thread and the UI thread apart.
std::mutex g_overrideLock;
// Built on the first call, so it does not depend on the order in which globals are initialised. It
// returns a bare reference, so the caller must already hold g_overrideLock and keep it while using
// the map or an iterator into it.
std::map<unsigned, std::wstring>& overrides() {
    static std::map<unsigned, std::wstring> map;
    return map;
}

// The last number is the bytes per pixel, 3 for RGB and 4 for RGBA, and must agree with the
// generated array. The icon is square, so one size serves as width and height.
constexpr ui::ImageView kPanelPicture{kPicture130Rgb, kPicture130Width, kPicture130Height, 3};
constexpr ui::ImageView kAppIcon{kIcon122Rgba, kIcon122Size, kIcon122Size, 4};

using ui::ItemKind;

// The About box: 170 x 62 units.
constexpr ui::DlgItem kAboutItems[] = {
    {-1, ItemKind::Picture, L"", 14, 14, 20, 20, 0, &kAppIcon},
    {-1, ItemKind::Text, L"Quorvia Software Downloader", 42, 14, 114, 8, ui::kStyleNoPrefix,
     nullptr},
    {-1, ItemKind::Text, L"\u00A9 2023 Quorvia Software", 42, 26, 179, 8, 0, nullptr},
    {ui::IDOK, ItemKind::DefaultButton, L"OK", 113, 41, 50, 14, 0, nullptr},
};

// The download dialog: the panel's place on the left, the texts, the bar and
// the cancel button on the right.
constexpr ui::DlgItem kDownloadItems[] = {
    {kIdcPanel, ItemKind::Text, L"", 0, 0, 87, 166, ui::kStyleStaticEdge, nullptr},
    {kIdcHeadline, ItemKind::Text, L"", 95, 10, 192, 41, 0, nullptr},
    {kIdcFileLine, ItemKind::Text, L"Connessione al server...", 95, 59, 190, 8, 0, nullptr},
    {kIdcTotalLine, ItemKind::Text, L"", 95, 72, 190, 8, 0, nullptr},
    {kIdcProgress, ItemKind::Progress, L"", 94, 84, 200, 14, ui::kStyleBorder, nullptr},
    {ui::IDCANCEL, ItemKind::Button, L"Annulla", 245, 146, 50, 14, 0, nullptr},
    {-1, ItemKind::Text, L"Domande? help@quorvia.example", 95, 148, 145, 8, 0, nullptr},
};

// Each template carries its item array with a count from std::size, so adding a control above
// needs no change here. The download dialog's count comes out as 7.
constexpr ui::DlgTemplate kTemplates[] = {
    {kIddAbout, L"Info download", 170, 62, kAboutItems, std::size(kAboutItems)},
    {kIddDownload, L"Quorvia Software Downloader", 302, 166, kDownloadItems,
     std::size(kDownloadItems)},
};

}  // namespace

std::wstring LoadString(unsigned id) {
    {
        // The inner block releases the lock before the table search, which reads constants and
        // needs none.
        std::lock_guard<std::mutex> guard(g_overrideLock);
        auto it = overrides().find(id);
        // Tests for the entry, not for its text, so an override with an empty text still hides the
        // built-in string.
        if (it != overrides().end()) {
            return it->second;
        }
    }
    for (const StringEntry& e : kStrings) {
        if (e.id == id) {
            // Converted anew on each call, so the caller owns the result. If an id were listed
            // twice, the first row would win.
            return ui::fromUtf8(std::string(e.utf8));
        }
    }
    // An unknown id looks the same as an empty text. The product lookup copes with this because a
    // row without a comma is skipped.
    return std::wstring();
}

void overrideStringForTest(unsigned id, const std::wstring& text) {
    std::lock_guard<std::mutex> guard(g_overrideLock);
    // Adds the entry or replaces an earlier one, so the last override of an id counts.
    overrides()[id] = text;
}

void clearStringOverridesForTest() {
    std::lock_guard<std::mutex> guard(g_overrideLock);
    overrides().clear();
}

const ui::DlgTemplate* DialogTemplate(int id) {
    for (const ui::DlgTemplate& t : kTemplates) {
        if (t.id == id) {
            // Points into the constant table, which is why the loop variable must stay a
            // reference: the address of a copy would dangle.
            return &t;
        }
    }
    return nullptr;
}

// Returns a small view by value; the pixels themselves stay in the generated array.
ui::ImageView Picture(int id) { return id == kIdbPanelPicture ? kPanelPicture : ui::ImageView{}; }

ui::ImageView Icon(int id) { return id == kIdrIcon ? kAppIcon : ui::ImageView{}; }

}  // namespace zavora::res
