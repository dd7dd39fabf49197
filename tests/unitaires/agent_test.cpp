// The machine agent's configuration, decoded and checked, and the key list it
// declares: always one the screen accepts, with the reasons of the others.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/admission.hpp"
#include "agent/agent.hpp"
#include "agent/configuration.hpp"
#include "agent/execution.hpp"

namespace {

namespace fs = std::filesystem;

// Each text goes through `lireConfiguration` with a token from the environment or none, and the
// outcome is compared with the expected error. The last three checks settle which token wins and
// the default of `Sursis`.
TEST(ConfigurationAgent, DecodedAndChecked) {
    struct Cas {
        std::string texte;
        // Absent and empty are distinct inputs; the cases show that an empty one does not count as
        // a token.
        std::optional<std::string> jetonEnv;
        std::string erreur;  // empty: accepted
    };
    const std::string ok = R"({"ecran":"127.0.0.1:8098","machine":"atelier","jeton":"j"})";
    // The accepted rows show that key names match whatever their case, that unknown keys are
    // ignored, and that a token from the environment makes up for one absent from the text. Among
    // the refused, a second JSON value after the first makes the whole text unreadable. `sursis`
    // is tried on both sides of each bound: 0 and 60 pass, -1 and 61 do not.
    std::vector<Cas> table{
        {ok, std::nullopt, ""},
        {R"({"ECRAN":"[::1]:8098","Machine":"atelier","jeton":"j","inconnu":[1,2]})", std::nullopt, ""},
        {R"({"ecran":"127.0.0.1:8098","machine":"atelier"})", std::string("de l'environnement"), ""},
        {R"({"ecran":"127.0.0.1:8098","machine":"atelier"})", std::string(), "aucun jeton : « jeton » dans la configuration ou TABLOIRE_MACHINE_JETON"},
        {R"({"ecran":"127.0.0.1:8098","machine":"atelier","jeton":"j"} {})", std::nullopt, "configuration illisible : "},
        {"", std::nullopt, "configuration illisible : "},
        {R"({"ecran":"","machine":"atelier","jeton":"j"})", std::nullopt, "« ecran » vide"},
        {R"({"ecran":"hote:0","machine":"atelier","jeton":"j"})", std::nullopt, "« ecran » \"hote:0\" : port de 1 à 65535"},
        {R"({"ecran":"hote:80a","machine":"atelier","jeton":"j"})", std::nullopt, "« ecran » \"hote:80a\" : port illisible"},
        {R"({"ecran":"hote:8098","machine":"  ","jeton":"j"})", std::nullopt, "« machine » : nom de machine vide"},
        {R"({"ecran":"hote:8098","machine":"atelier","jeton":"j","touches":[{"delai":"dix"}]})", std::nullopt, "configuration illisible : "},
        {R"({"ecran":"hote:8098","machine":"atelier","jeton":"j","sursis":0})", std::nullopt, ""},
        {R"({"ecran":"hote:8098","machine":"atelier","jeton":"j","sursis":60})", std::nullopt, ""},
        {R"({"ecran":"hote:8098","machine":"atelier","jeton":"j","sursis":61})", std::nullopt, "« sursis » de 61 s : de 0 à 60"},
        {R"({"ecran":"hote:8098","machine":"atelier","jeton":"j","sursis":-1})", std::nullopt, "« sursis » de -1 s : de 0 à 60"},
    };
    for (const Cas& c : table) {
        auto r = tabloire::agent::lireConfiguration(c.texte, c.jetonEnv);
        if (c.erreur.empty()) {
            EXPECT_TRUE(r.ok()) << c.texte << " : " << (r.ok() ? "" : r.erreur().texte());
        } else {
            ASSERT_FALSE(r.ok()) << c.texte;
            // `rfind` from position 0 can match only at the start, so this compares a prefix. The
            // rows that end in "illisible : " thus leave the parser's own detail free.
            EXPECT_EQ(r.erreur().texte().rfind(c.erreur, 0), 0u) << r.erreur().texte();
        }
    }
    // With a token in both places, the environment's wins; when the environment's is empty, the
    // file's is used.
    EXPECT_EQ(tabloire::agent::lireConfiguration(R"({"ecran":"h:1","machine":"m","jeton":"du fichier"})", std::string("de l'environnement"))->Jeton,
              "de l'environnement");
    EXPECT_EQ(tabloire::agent::lireConfiguration(R"({"ecran":"h:1","machine":"m","jeton":"du fichier"})", std::string())->Jeton, "du fichier");
    EXPECT_EQ(tabloire::agent::lireConfiguration(R"({"ecran":"h:1","machine":"m","jeton":"j"})", std::nullopt)->Sursis, 2)
        << "by default";
}

// A key that passes every check when its id is new, so a test can spoil one field and know which
// one caused the refusal.
tabloire::agent::ToucheConfiguree cle(std::string id) {
    tabloire::agent::ToucheConfiguree t;
    t.ID = std::move(id);
    t.Libelle = "Touche";
    t.Genre = "commande";
    t.Delai = 10;
    t.Commande = {"true"};
    return t;
}

// Declares 61 keys, five of them bad, then 61 good ones. The first pass shows that a bad key is
// left out and named without losing the others; the second shows the bound of 60.
TEST(DeclarationAgent, TheScreenAcceptsWhatIsSentAndTheRestIsNamed) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dossier = fs::temp_directory_path() / ("declaration-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    // The signature's 8 bytes and the 5 of "image" make the 13 bytes expected of the icon below.
    std::ofstream(dossier / "bon.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "image";
    fs::permissions(dossier / "bon.png", rw);
    std::ofstream(dossier / "faux.png") << "GIF89a";
    fs::permissions(dossier / "faux.png", rw);

    tabloire::agent::Configuration c;
    for (int i = 0; i < 61; ++i) c.Touches.push_back(cle("k" + std::to_string(i)));
    c.Touches[1].PNG = (dossier / "bon.png").string();
    c.Touches[2].PNG = (dossier / "faux.png").string();
    c.Touches[3].PNG = (dossier / "absent.png").string();
    // Repeats the id of the first key. The earlier one stays and the later one is refused.
    c.Touches[4].ID = "k0";
    c.Touches[5].Genre = "application";
    // A delay of -3 would be out of range for a command, but this key is an application and is
    // declared all the same: no error names it below.
    c.Touches[5].Delai = -3;
    c.Touches[6].Delai = 0;
    c.Touches[7].Commande = {""};
    auto d = tabloire::agent::declarer(c);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(tabloire::protocole::VerifierTouches(d->Touches)) << "the screen takes the list as it is";
    // 61 keys less the refused indices 2, 3, 4, 6 and 7. The bound of 60 applies to what remains,
    // so the 61st configured key is still sent.
    EXPECT_EQ(d->Touches.size(), 56u);
    EXPECT_EQ(d->Touches[1].Icone.PNG.size(), 13u);
    // `Indices` leads from a declared key back to its configured one. Indices 0, 1 and 5 are the
    // first three kept, so position 2 gives 5. Without it a press on a declared key would reach
    // the wrong command after any refusal.
    EXPECT_EQ(d->Indices[2], 5u);
    // The messages count keys from 1, so index 2 is named "touche 3", and they follow the order of
    // the configuration.
    EXPECT_EQ(d->Erreur, "touche 3 (k2) : icône qui n'est pas un PNG; "
                         "touche 4 (k3) : " + (dossier / "absent.png").string() + " : introuvable; "
                         "touche 5 (k0) : id \"k0\" en double; "
                         "touche 7 (k6) : délai de 0 s, de 1 à 3600; "
                         "touche 8 (k7) : « commande » : le programme est vide");
    // Keeps k0 to k57 and adds three, which makes 61 again. With indices 2 to 7 replaced by good
    // keys below, only the bound can refuse one, and it refuses the last.
    c.Touches.resize(58);
    c.Touches.push_back(cle("k100"));
    c.Touches.push_back(cle("k101"));
    c.Touches.push_back(cle("k102"));
    for (std::size_t i = 2; i < 8; ++i) c.Touches[i] = cle("v" + std::to_string(i));
    d = tabloire::agent::declarer(c);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Touches.size(), 60u);
    EXPECT_EQ(d->Erreur, "touche 61 (k102) : au-delà de 60 touches");
    fs::remove_all(dossier);
}

// Presses and ends of runs, in order, each with what `prendre` answers.
struct CasAdmission {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* nom;
    std::size_t touches;
    std::size_t maximum;
    struct Pas {
        char quoi;  // '+': a press on `touche`, '-': its run ends (its place destroyed)
        std::size_t touche;
        // The default lets a granted press be written {'+', 0}.
        const char* refus = "";  // for a press: empty when it runs
    };
    std::vector<Pas> pas;
    std::size_t enVol;  // at the end
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the structure's
// raw bytes.
void PrintTo(const CasAdmission& c, std::ostream* os) { *os << c.nom; }

std::string nomAdmission(const testing::TestParamInfo<CasAdmission>& i) { return i.param.nom; }

class AdmissionAgent : public testing::TestWithParam<CasAdmission> {};

// Replays the steps against one `Admission`. The map plays the part of the runs in flight: a
// granted place lives there until a '-' step erases it, and its destruction is what gives the key
// back.
TEST_P(AdmissionAgent, OneRunPerKeyAndABoundAcrossKeys) {
    const CasAdmission& c = GetParam();
    tabloire::agent::Admission a(c.touches, c.maximum);
    std::map<std::size_t, tabloire::agent::Admission::Place> places;
    for (std::size_t i = 0; i < c.pas.size(); ++i) {
        const auto& p = c.pas[i];
        if (p.quoi == '-') {
            // Erasing a key that holds no place does nothing, which is how the case "finSansAppui"
            // ends a run that was not started.
            places.erase(p.touche);
            EXPECT_FALSE(a.enCours(p.touche)) << "step " << i;
            continue;
        }
        // A refusal has to leave the key as it was: still running when it was refused for that,
        // still idle when the bound refused it.
        const bool avant = a.enCours(p.touche);
        auto place = a.prendre(p.touche);
        EXPECT_EQ(place ? std::string() : place.erreur().texte(), p.refus) << "step " << i;
        EXPECT_EQ(a.enCours(p.touche), place ? true : avant) << "step " << i;
        // Moved into the map to outlive this iteration; left in `place`, it would be destroyed
        // here and the key would be free again.
        if (place) places.emplace(p.touche, std::move(*place));
    }
    EXPECT_EQ(a.enVol(), c.enVol);
}

const char* const dejaEnCours = "déjà en cours : un appui à la fois";

// Puts presses on keys 0 to 15 before the given steps, which fills the default bound of 16.
std::vector<CasAdmission::Pas> seizeTouchesPuis(std::vector<CasAdmission::Pas> suite) {
    std::vector<CasAdmission::Pas> pas;
    for (std::size_t k = 0; k < 16; ++k) pas.push_back({'+', k});
    pas.insert(pas.end(), suite.begin(), suite.end());
    return pas;
}

// Where both refusals could apply, the key's own comes first: in "enCoursAvantLeMaximum" two runs
// fill the bound of 2, and another press on key 1 is told it is already running. In "placeRendue"
// key 0 ends and key 2 takes its place, so key 0 is then refused by the bound, not as running.
// "unRefusNePrendRien" would fail if a refused press counted: key 1 could no longer be the second
// run.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionAgent,
    testing::Values(
        CasAdmission{"premierAppui", 3, 16, {{'+', 0}}, 1},
        CasAdmission{"memeToucheEnCours", 3, 16, {{'+', 0}, {'+', 0, dejaEnCours}, {'+', 0, dejaEnCours}}, 1},
        CasAdmission{"memeToucheApresSaFin", 3, 16, {{'+', 0}, {'-', 0}, {'+', 0}}, 1},
        CasAdmission{"autresTouches", 3, 16, {{'+', 0}, {'+', 1}, {'+', 2}, {'+', 1, dejaEnCours}}, 3},
        CasAdmission{"auDelaDuMaximum", 3, 2, {{'+', 0}, {'+', 1}, {'+', 2, "trop de commandes en cours (2 au plus)"}}, 2},
        CasAdmission{"enCoursAvantLeMaximum", 3, 2, {{'+', 0}, {'+', 1}, {'+', 1, dejaEnCours}}, 2},
        CasAdmission{"placeRendue", 3, 2, {{'+', 0}, {'+', 1}, {'-', 0}, {'+', 2}, {'+', 0, "trop de commandes en cours (2 au plus)"}}, 2},
        CasAdmission{"unRefusNePrendRien", 3, 2, {{'+', 0}, {'+', 0, dejaEnCours}, {'+', 1}}, 2},
        CasAdmission{"finSansAppui", 3, 2, {{'-', 1}, {'+', 0}, {'-', 1}, {'+', 1}}, 2},
        CasAdmission{"seizeParDefaut", 17, tabloire::agent::Admission::enVolParDefaut,
                     seizeTouchesPuis({{'+', 16, "trop de commandes en cours (16 au plus)"}, {'-', 3}, {'+', 16}}), 16}),
    nomAdmission);

// Unwinding destroys the local place, which has to free both the key and its share of the bound.
// With a maximum of 1, key 1 could not start if that share were still held.
TEST(AdmissionAgent, ARunThatThrowsGivesItsKeyBack) {
    tabloire::agent::Admission a(2, 1);
    try {
        auto place = a.prendre(0);
        ASSERT_TRUE(place);
        throw std::runtime_error("la commande n'a pas pu être lancée");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(a.enCours(0));
    EXPECT_EQ(a.enVol(), 0u);
    EXPECT_TRUE(a.prendre(1)) << "the bound counts runs in flight, not runs lost";
}

TEST(AdmissionAgent, APlaceMayOutliveItsAdmission) {
    // A run suspended when the agent goes is destroyed with the I/O context, after it.
    std::optional<tabloire::agent::Admission::Place> reste;
    {
        tabloire::agent::Admission a(1);
        auto place = a.prendre(0);
        ASSERT_TRUE(place);
        // The place is moved out of the inner scope, so it survives `a`, while the moved-from one
        // is destroyed before `a`.
        reste.emplace(std::move(*place));
    }
    reste.reset();  // gives back to a count that only it still holds: nothing to crash on
}

TEST(EnvironnementAgent, WhatTheKeysLaunchGetsAllButTheAgentsOwnSettings) {
    // The filter is the exact prefix "TABLOIRE_MACHINE_" at the start of the name.
    // "TABLOIRE_MACHINES" has an S where the underscore would be, "X_TABLOIRE_MACHINE_JETON" has
    // the prefix further in, and the lower-case name differs by case, so all three stay. The bare
    // prefix goes.
    const char* const variables[] = {"PATH=/usr/bin:/bin",
                                     "TABLOIRE_MACHINE_JETON=le-secret",
                                     "TABLOIRE_MACHINE_CONFIG=/etc/tabloire-machine.json",
                                     "TABLOIRE_MACHINE_=",
                                     "TABLOIRE_MACHINES=garde",
                                     "X_TABLOIRE_MACHINE_JETON=garde",
                                     "tabloire_machine_jeton=garde",
                                     "HOME=/home/atelier",
                                     nullptr};
    const tabloire::agent::Environnement e(variables);
    // What stays keeps its order.
    EXPECT_EQ(e.variables(), (std::vector<std::string>{"PATH=/usr/bin:/bin", "TABLOIRE_MACHINES=garde",
                                                        "X_TABLOIRE_MACHINE_JETON=garde", "tabloire_machine_jeton=garde",
                                                        "HOME=/home/atelier"}));
    std::vector<std::string> pointes;
    for (char* const* v = e.pointeurs(); *v != nullptr; ++v) pointes.emplace_back(*v);
    EXPECT_EQ(pointes, e.variables()) << "posix_spawn's view is the same list, null-terminated";
    // A null environment gives an empty list.
    EXPECT_TRUE(tabloire::agent::Environnement(nullptr).variables().empty());
}

// Builds a small imitation of /proc and reads it once; every question is then answered from that
// one reading.
TEST(ReleveProcessus, OnePassSeesEachProcessByItsCommOrItsProgram) {
    const fs::path proc = fs::temp_directory_path() / ("releve-" + std::to_string(::getpid()));
    fs::create_directories(proc / "self");
    // A directory whose name is not a number is not a process, so this name must not be found
    // below.
    std::ofstream(proc / "self" / "comm") << "pas-un-pid\n";
    fs::create_directories(proc / "12");
    std::ofstream(proc / "12" / "comm") << "gnome-text-edit\n";  // the kernel keeps 15 bytes
    fs::create_directories(proc / "13");
    std::ofstream(proc / "13" / "comm") << "python3\n";
    // The arguments are separated by null bytes, so the length is given: 20 for the path, 6 for
    // the option and a null after each make 28. Without it the string would stop at the first
    // null.
    std::ofstream(proc / "13" / "cmdline") << std::string("/opt/outils/releveur\0--vite\0", 28);
    fs::create_directories(proc / "14");  // gone meanwhile: nothing to read
    const auto r = tabloire::agent::ReleveProcessus::lire(proc.string());
    struct Cas {
        std::string nom;
        bool present;
    };
    // A name longer than 15 bytes is compared by its first 15, so "gnome-text-editor" matches the
    // stored "gnome-text-edit". Process 13 answers to its comm, "python3", and to the last
    // component of its first argument, "releveur", but not to a directory of that path nor to a
    // later argument. The empty name matches nothing.
    for (const Cas& c : std::vector<Cas>{{"gnome-text-editor", true},
                                         {"gnome-text-edit", true},
                                         {"gnome-text-editeur-2", true},  // alike in its first 15 bytes
                                         {"python3", true},
                                         {"releveur", true},
                                         {"--vite", false},
                                         {"outils", false},
                                         {"pas-un-pid", false},
                                         {"", false}}) {
        EXPECT_EQ(r.present(c.nom), c.present) << c.nom;
    }
    // A directory that cannot be read gives a reading with no process in it, not a failure.
    EXPECT_FALSE(tabloire::agent::ReleveProcessus::lire((proc / "absent").string()).present("python3"));
    fs::remove_all(proc);
}

}  // namespace
