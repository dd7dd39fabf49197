// The machine agent's configuration, decoded and checked, and the key list it
// declares: always one the screen accepts, with the reasons of the others.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/configuration.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ConfigurationAgent, DecodedAndChecked) {
    struct Cas {
        std::string texte;
        std::optional<std::string> jetonEnv;
        std::string erreur;  // empty: accepted
    };
    const std::string ok = R"({"ecran":"127.0.0.1:8098","machine":"atelier","jeton":"j"})";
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
    };
    for (const Cas& c : table) {
        auto r = agent::lireConfiguration(c.texte, c.jetonEnv);
        if (c.erreur.empty()) {
            EXPECT_TRUE(r.ok()) << c.texte << " : " << (r.ok() ? "" : r.erreur().texte());
        } else {
            ASSERT_FALSE(r.ok()) << c.texte;
            EXPECT_EQ(r.erreur().texte().rfind(c.erreur, 0), 0u) << r.erreur().texte();
        }
    }
    EXPECT_EQ(agent::lireConfiguration(R"({"ecran":"h:1","machine":"m","jeton":"du fichier"})", std::string("de l'environnement"))->Jeton,
              "de l'environnement");
    EXPECT_EQ(agent::lireConfiguration(R"({"ecran":"h:1","machine":"m","jeton":"du fichier"})", std::string())->Jeton, "du fichier");
}

agent::ToucheConfiguree cle(std::string id) {
    agent::ToucheConfiguree t;
    t.ID = std::move(id);
    t.Libelle = "Touche";
    t.Genre = "commande";
    t.Delai = 10;
    t.Commande = {"true"};
    return t;
}

TEST(DeclarationAgent, TheScreenAcceptsWhatIsSentAndTheRestIsNamed) {
    const fs::path dossier = fs::temp_directory_path() / ("declaration-" + std::to_string(::getpid()));
    fs::create_directories(dossier);
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    std::ofstream(dossier / "bon.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "image";
    fs::permissions(dossier / "bon.png", rw);
    std::ofstream(dossier / "faux.png") << "GIF89a";
    fs::permissions(dossier / "faux.png", rw);

    agent::Configuration c;
    for (int i = 0; i < 61; ++i) c.Touches.push_back(cle("k" + std::to_string(i)));
    c.Touches[1].PNG = (dossier / "bon.png").string();
    c.Touches[2].PNG = (dossier / "faux.png").string();
    c.Touches[3].PNG = (dossier / "absent.png").string();
    c.Touches[4].ID = "k0";
    c.Touches[5].Genre = "application";
    c.Touches[5].Delai = -3;
    c.Touches[6].Delai = 0;
    c.Touches[7].Commande = {""};
    auto d = agent::declarer(c);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(protocole::VerifierTouches(d->Touches)) << "the screen takes the list as it is";
    EXPECT_EQ(d->Touches.size(), 56u);
    EXPECT_EQ(d->Touches[1].Icone.PNG.size(), 13u);
    EXPECT_EQ(d->Indices[2], 5u);
    EXPECT_EQ(d->Erreur, "touche 3 (k2) : icône qui n'est pas un PNG; "
                         "touche 4 (k3) : " + (dossier / "absent.png").string() + " : introuvable; "
                         "touche 5 (k0) : id \"k0\" en double; "
                         "touche 7 (k6) : délai de 0 s, de 1 à 3600; "
                         "touche 8 (k7) : « commande » : le programme est vide");
    c.Touches.resize(58);
    c.Touches.push_back(cle("k100"));
    c.Touches.push_back(cle("k101"));
    c.Touches.push_back(cle("k102"));
    for (std::size_t i = 2; i < 8; ++i) c.Touches[i] = cle("v" + std::to_string(i));
    d = agent::declarer(c);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Touches.size(), 60u);
    EXPECT_EQ(d->Erreur, "touche 61 (k102) : au-delà de 60 touches");
    fs::remove_all(dossier);
}

}  // namespace
