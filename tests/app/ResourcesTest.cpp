/*
 * Checks the program's built-in resources as the lookup functions return them: strings by number,
 * a panel picture, an icon and dialog templates. Strings are compared with a table of UTF-8 texts,
 * which are widened first. Two strings holding addresses are checked only by their shape. The
 * other tests cover replacing strings for a test and what a lookup returns for an id that its kind
 * of resource doesn't have.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/res/Resources.h"
#include "app/ui/WideText.h"

namespace {

using zavora::res::LoadString;

std::wstring utf8(const char* s) { return zavora::ui::fromUtf8(std::string(s)); }

TEST(Resources, StringsAsShipped) {
    struct Case {
        unsigned id;
        const char* text;  // UTF-8
    };
    // A changed text must be changed here as well. In strings with conversions such as %s and %d,
    // their number, order and type matter as much as the wording, because arguments are matched to
    // them by position: 116 takes a number and then a text, and 120 takes two texts before its
    // number. Strings 108 and 133 aren't listed, as they are checked separately below.
    const Case cases[] = {
        {101, "&Info su Quorvia Software Downloader..."},
        {104, "Quorvia Software Downloader"},
        {106, "Errore"},
        {109,
         "Il downloader non è riuscito a raggiungere il server. Controlla la tua connessione "
         "Internet e riprova.\n\nSe continui a riscontrare questo errore, contatta Quorvia "
         "Software per il supporto"},
        {111, "Downloading %s"},
        {112, "Error reading %s"},
        {113, "Error opening %s"},
        {114, "Avanzamento tot.: %d/%d MB%s"},
        {115, "Downloading: %s (%d%%)"},
        {116, "Errore %u avviando %s"},
        {117, "Download annullato"},
        {118, "Errore download %s. Contatta Quorvia Software per assistenza."},
        {120,
         "L'unità %s non dispone di spazio su disco sufficiente per eseguire questo programma. "
         "Assicurati che %s abbia almeno %d GB di spazio libero e riprova."},
        {129, "Unknown Product"},
        {131, "255,255,255"},
        {132, "Invalid downloader filename"},
        {134, "%04d Aggiornamento 23.19"},
        {135,
         "L'installazione è stata annullata o scaduta. Fai clic su Sì quando ti viene chiesto "
         "di consentire a questa app di apportare modifiche al tuo dispositivo.\n\nVuoi provare "
         "a eseguire nuovamente il programma di installazione?"},
        {140, "La cartella di download %s non può essere usata: %s. Non è stato scaricato nulla."},
        {141, "Un download in %s è già in corso."},
        {142,
         "Non è stata trovata la cartella home dell'utente: non c'è un posto dove salvare i "
         "file. Non è stato scaricato nulla."},
        {143, "è un collegamento simbolico"},
        {144, "non è una cartella"},
        {145, "appartiene a un altro utente"},
        {146, "altri utenti possono scriverci"},
        {147, "il suo gruppo ha altri membri"},
        {148, "non può essere creata o aperta"},
        {150, "Il certificato del server è stato rilasciato per un altro host."},
        {151, "Il certificato del server è scaduto."},
        {152, "Il certificato del server non è ancora valido."},
        {153, "Il certificato del server non è attendibile."},
        {154, "Il certificato del server usa una chiave o una firma troppo debole."},
        {155, "Il certificato del server non può essere usato per un server web sicuro."},
        {156,
         "Il certificato del server riporta un nome che il suo emittente non può certificare."},
        {157, "Non è stato possibile verificare il certificato del server."},
        {158, "Il disco è pieno."},
        {159, "Un nome di file è troppo lungo."},
        {160, "Il server ha inviato meno di %u byte al secondo per %u secondi."},
        {161, "Il server ha reindirizzato il download troppe volte."},
        {162, "Il server ha reindirizzato il download a un indirizzo che non è né http né https."},
        {163, "Il server ha reindirizzato il download da HTTPS a HTTP non protetto."},
        {164, "Il server ha reindirizzato il download a un indirizzo non valido."},
        {165, "altri utenti possono scrivere in %s, una cartella del suo percorso"},
        {166, "%s, sul suo percorso, appartiene a un altro utente"},
        {167, "il gruppo di %s, una cartella del suo percorso, ha altri membri"},
        {168, "Il server non ha completato la connessione sicura."},
        {169, "Il server ha inviato troppe risposte provvisorie (1xx)."},
        {170, "Il programma di installazione %s non è stato avviato: %s."},
        {171, "la sua cartella %s non può più essere usata, perché %s"},
        {172, "non è più il file verificato"},
        {300, "vxo,Quorvia Verdalia"},
        {301, "jfo,Quorvia Aquenta"},
        {302, "code,Product name"},
        {317, "code,Product name"},
        {318, "code,Product name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(LoadString(c.id), utf8(c.text));
    }
    // The site in string 108 lies under .example.
    std::wstring s108 = LoadString(108);
    const std::wstring head = utf8(
        "Il downloader non è riuscito a raggiungere il server.\n\nQuesto di solito è causato da "
        "un programma antivirus o da un firewall che blocca l'accesso a Internet al "
        "downloader.\n\nSe continui a riscontrare questo errore, visita ");
    ASSERT_EQ(s108.compare(0, head.size(), head), 0);
    const std::wstring tail = L" e fai clic su Supporto";
    // Makes sure that something stands between head and tail. Without it the unsigned subtractions
    // below could wrap around to huge values when the string is too short.
    ASSERT_GT(s108.size(), head.size() + tail.size());
    EXPECT_EQ(s108.substr(s108.size() - tail.size()), tail);
    // Cuts out what lies between the two fixed parts. Only its last eight characters, the length
    // of ".example", are compared, so the host in front of them may change without breaking the
    // test.
    std::wstring site = s108.substr(head.size(), s108.size() - head.size() - tail.size());
    EXPECT_EQ(site.substr(site.size() - 8), L".example");

    // An unknown id gives an empty string and not an error. 99 lies below the ids in the table and
    // 319 just above its last one, 318.
    EXPECT_EQ(LoadString(99), L"");
    EXPECT_EQ(LoadString(319), L"");
    // The base address is an HTTPS address ending in "/".
    std::wstring base = LoadString(133);
    EXPECT_EQ(base.substr(0, 8), L"https://");
    EXPECT_EQ(base.back(), L'/');
}

TEST(Resources, TestsMayReplaceAString) {
    std::wstring shipped = LoadString(133);
    zavora::res::overrideStringForTest(133, L"https://127.0.0.1:8443/base/");
    EXPECT_EQ(LoadString(133), L"https://127.0.0.1:8443/base/");
    // An empty replacement counts as a replacement: the lookup returns the empty text and doesn't
    // fall back to the shipped one.
    zavora::res::overrideStringForTest(101, L"");
    EXPECT_EQ(LoadString(101), L"");
    // Removes both replacements in one call. They belong to the process and not to this test, so
    // if they were left in place, the check of the shipped strings would fail when it runs later
    // in the same process.
    zavora::res::clearStringOverridesForTest();
    EXPECT_EQ(LoadString(133), shipped);
    EXPECT_FALSE(LoadString(101).empty());
}

TEST(Resources, PictureAndIcon) {
    // The view is checked for being empty before its pixels are read. Three channels mean RGB
    // without alpha, so pixel i starts at byte 3 * i, with no padding between rows.
    zavora::ui::ImageView pic = zavora::res::Picture(zavora::res::kIdbPanelPicture);
    ASSERT_FALSE(pic.empty());
    EXPECT_EQ(pic.channels, 3);
    EXPECT_EQ(pic.width, 174);
    EXPECT_EQ(pic.height, 360);
    // No pixel of the picture is near white, so white on the panel is the title.
    const uint8_t* p = pic.pixels;
    for (size_t i = 0; i < static_cast<size_t>(pic.width) * pic.height; ++i) {
        // The smallest of the three channels is limited, so a bright colour such as pure yellow
        // passes, but a pixel with all channels above 205 doesn't. Replacing the picture with one
        // that has near-white areas would break tests that find the title by its white pixels.
        ASSERT_LE(std::min({p[3 * i], p[3 * i + 1], p[3 * i + 2]}), 205) << i;
    }
    zavora::ui::ImageView icon = zavora::res::Icon(zavora::res::kIdrIcon);
    ASSERT_FALSE(icon.empty());
    EXPECT_EQ(icon.channels, 4);
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.pixels[3], 0);                         // a transparent corner
    // Each pixel has four bytes with alpha last. Row 16, column 16 is pixel 16 * 32 + 16 = 528, so
    // its alpha is byte 528 * 4 + 3 = 2115.
    EXPECT_EQ(icon.pixels[(16 * 32 + 16) * 4 + 3], 255);  // an opaque middle
    // Ids are looked up within one kind of resource. 131 and 101 are valid string ids, yet they
    // name no picture and no dialog template, so the results are an empty view and a null pointer.
    // Callers must test for these before using the data.
    EXPECT_TRUE(zavora::res::Picture(131).empty());
    EXPECT_TRUE(zavora::res::Icon(130).empty());
    EXPECT_EQ(zavora::res::DialogTemplate(101), nullptr);
}

}  // namespace
