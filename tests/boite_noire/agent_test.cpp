// The real agent executable, `tabloire-machine`: a configuration it cannot
// use ends it with status 2 and says why; a good one brings its keys onto the
// real server's screen, and SIGTERM ends it cleanly.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attente.hpp"
#include "client_http.hpp"
#include "processus.hpp"

namespace {

using namespace std::chrono_literals;
using essai::Processus;
using nlohmann::json;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// A folder of its own for each test's files.
struct Dossier {
    fs::path chemin = fs::path(testing::TempDir()) / ("agent-" + std::to_string(::getpid()) + "-" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
    Dossier() { fs::create_directories(chemin); }
    ~Dossier() { fs::remove_all(chemin); }
    std::string ecrire(const std::string& nom, const std::string& contenu, fs::perms droits = fs::perms::owner_read | fs::perms::owner_write) const {
        const fs::path p = chemin / nom;
        std::ofstream(p, std::ios::binary) << contenu;
        fs::permissions(p, droits);
        return p.string();
    }
};

json base(unsigned short port = 1) {
    return {{"ecran", "127.0.0.1:" + std::to_string(port)}, {"machine", "atelier"}, {"jeton", "secret"}, {"root", true},
            {"touches", json::array({{{"id", "vrai"}, {"libelle", "Vrai"}, {"genre", "commande"}, {"delai", 5},
                                      {"emoji", "✅"}, {"commande", {"true"}}}})}};
}

TEST(AgentExecutable, AConfigurationItCannotUseEndsItWithStatus2) {
    Dossier d;
    const std::string png = d.ecrire("icone.png", std::string("\x89PNG\r\n\x1a\n", 8) + "reste",
                                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    json sansJeton = base();
    sansJeton.erase("jeton");
    json mauvaisEcran = base();
    mauvaisEcran["ecran"] = "ecran-sans-port";
    json mauvaisNom = base();
    mauvaisNom["machine"] = "a=b";
    json pngOuvert = base();
    pngOuvert["touches"][0]["png"] = png;
    struct Cas {
        std::string nom;
        std::string chemin;
        std::string attendu;
    };
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    std::vector<Cas> table{
        {"absente", (d.chemin / "absente.json").string(), "absente.json : introuvable"},
        {"illisible", d.ecrire("illisible.json", "{\"ecran\": "), "configuration illisible : "},
        {"ouverte", d.ecrire("ouverte.json", base().dump(), rw | fs::perms::group_write), "est modifiable par d'autres utilisateurs (droits 620) : refusé"},
        {"sans jeton", d.ecrire("sans-jeton.json", sansJeton.dump()), "aucun jeton : « jeton » dans la configuration ou TABLOIRE_MACHINE_JETON"},
        {"écran", d.ecrire("ecran.json", mauvaisEcran.dump()), "« ecran » \"ecran-sans-port\" : hôte:port attendu"},
        {"nom", d.ecrire("nom.json", mauvaisNom.dump()), "« machine » : nom de machine \"a=b\" : ni « = » ni « ; »"},
        {"png", d.ecrire("png.json", pngOuvert.dump()), "icone.png est modifiable par d'autres utilisateurs"},
    };
    if (::geteuid() == 0) {
        json sansRoot = base();
        sansRoot.erase("root");
        table.push_back({"root", d.ecrire("root.json", sansRoot.dump()), "ne tourne pas en root sans « \"root\": true »"});
    }
    for (const Cas& c : table) {
        Processus p(essai::executableAgent(), Env{{"TABLOIRE_MACHINE_CONFIG", c.chemin}});
        EXPECT_EQ(p.attendreFin(5000ms), 2) << c.nom;
        EXPECT_TRUE(p.attendreLigne(c.attendu, 100ms)) << c.nom << " : " << (p.lignes().empty() ? "" : p.lignes().back());
    }
}

TEST(AgentExecutable, ItsKeysReachTheScreenAndSigtermEndsIt) {
    // Both ports chosen by the system, read back from the server's lines.
    Processus serveur(essai::executableServeur(), Env{{"ADRESSE", "127.0.0.1:0"},
                                                      {"ADRESSE_MACHINES", "127.0.0.1:0"},
                                                      {"JETONS_MACHINES", "atelier=le-vrai-jeton"},
                                                      {"METEO_PREVISIONS", "http://127.0.0.1:1"},
                                                      {"METEO_GEOCODAGE", "http://127.0.0.1:1"}});
    const unsigned short http = serveur.portEcoute().value_or(0);
    const unsigned short machines = serveur.portEcoute(true).value_or(0);
    ASSERT_NE(http, 0);
    ASSERT_NE(machines, 0);
    Dossier d;
    // The token from the environment wins over the file's.
    const std::string conf = d.ecrire("machine.json", base(machines).dump());
    Processus agent(essai::executableAgent(), Env{{"TABLOIRE_MACHINE_CONFIG", conf}, {"TABLOIRE_MACHINE_JETON", "le-vrai-jeton"}});
    ASSERT_TRUE(agent.attendreLigne("machine : accueillie par l'écran 127.0.0.1:" + std::to_string(machines) + " avec 1 touche(s)"));
    ASSERT_TRUE(essai::attendre([&] {
        auto r = essai::requete(http, "GET", "/api/vue");
        if (!r || r->statut != 200) return false;
        auto v = json::parse(r->corps);
        return v.contains("machines") && v["machines"].size() == 1 && v["machines"][0]["Touches"].size() == 1 &&
               v["machines"][0]["Touches"][0]["Emoji"] == "✅";
    }));
    auto r = essai::requete(http, "POST", "/touche", json{{"machine", "atelier"}, {"touche", "vrai"}}.dump(),
                            {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 202);
    EXPECT_TRUE(agent.attendreLigne("machine : appui 1 sur vrai : fait"));
    for (const auto& l : agent.lignes()) EXPECT_EQ(l.find("le-vrai-jeton"), std::string::npos) << "the token is never logged: " << l;
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.attendreFin(5000ms), 0);
    EXPECT_TRUE(agent.attendreLigne("machine : arrêtée", 100ms));
}

}  // namespace
