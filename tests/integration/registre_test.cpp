// The machine registry over real TCP: admission, refusals, connection life,
// keys and states, icons and the view.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "attente.hpp"
#include "client_http.hpp"
#include "horloge_manuelle.hpp"
#include "machine_essai.hpp"
#include "plateforme/base64.hpp"
#include "serveur_essai.hpp"

namespace {

using essai::attendre;
using namespace std::chrono;
using namespace std::chrono_literals;
using essai::MachineEssai;
using nlohmann::json;

// Fixture in which each test gets its own server and plays the machines over TCP. A test calls
// demarrer first, because it attaches the registry and fills in the port that every simulated
// machine connects to. The other helpers then admit a machine, declare its keys and read the
// registry's view. The view is read anew on each call, so a record held in a variable is a
// snapshot and must be fetched again after a change.
class Registre : public testing::Test {
protected:
    // The registry is attached before the server starts, and the port is read after, since it is
    // not known earlier. "Bureau" has a capital on purpose here: the view's ordering test depends
    // on it.
    void demarrer(tabloire::machines::Durees d = essai::dureesCourtes(), tabloire::plateforme::HorlogeMurale h = {}) {
        s.brancherMachines({{"atelier", "secret"}, {"Bureau", "b"}, {"cuisine", "c"}}, d, std::move(h));
        s.demarrer();
        port = s.portMachines();
    }
    std::vector<tabloire::machines::Machine> vue() { return s.app().machines()->Vue(); }
    // Gives nothing for a name without a record, which is also the case of a declared machine that
    // never came. Tests that dereference the result directly do so once the machine is known to
    // have a record.
    std::optional<tabloire::machines::Machine> fiche(const std::string& nom) {
        for (auto& m : vue()) {
            if (m.Nom == nom) return m;
        }
        return std::nullopt;
    }
    // Returns once the welcome has been read. The welcome is compared as text, which works because
    // nlohmann::json writes object keys in alphabetical order. The checks are EXPECT, as gtest's
    // ASSERT needs a function returning void, so a failed admission still hands back a usable
    // pointer.
    std::unique_ptr<MachineEssai> admise(const std::string& nom = "atelier", const std::string& jeton = "secret") {
        auto m = std::make_unique<MachineEssai>(port);
        auto r = m->bonjour(nom, jeton);
        EXPECT_TRUE(r);
        if (r) {
            EXPECT_EQ(r->dump(), R"({"protocole":1,"type":"bienvenue"})");
        }
        return m;
    }
    void declarer(MachineEssai& m, const std::vector<json>& touches, const std::string& erreur = {}) {
        json msg{{"type", "touches"}, {"touches", json(touches)}};
        if (!erreur.empty()) msg["erreur"] = erreur;
        // The count is read before sending. Read afterwards, it could already include the wake
        // this declaration causes, and the wait would then run out for nothing.
        auto avant = s.reveils();
        m.envoyer(msg);
        ASSERT_TRUE(attendre([&] { return s.reveils() > avant; }));
    }
    essai::ServeurEssai s;
    unsigned short port = 0;
};

TEST_F(Registre, AdmissionWelcomesAndShowsTheMachine) {
    demarrer();
    // Three machines are declared in the settings, yet the view is empty: a record appears when a
    // machine first comes, not when it is configured.
    EXPECT_TRUE(vue().empty());
    auto m = admise();
    ASSERT_TRUE(attendre([&] { return fiche("atelier") && fiche("atelier")->Joignable; }));
    auto f = *fiche("atelier");
    EXPECT_EQ(f.Refus, "");
    // No value here means that nothing was declared yet, which the record keeps apart from a list
    // of keys.
    EXPECT_FALSE(f.Touches);
    EXPECT_GE(f.Depuis.count(), 0);
    EXPECT_GE(s.reveils(), 1u);
}

TEST_F(Registre, RefusalsTable) {
    demarrer();
    // A null ligne means that the log is not checked for that case.
    struct Cas {
        json bonjour;
        const char* raison;
        const char* ligne;
    };
    // A missing protocol number is read as 0. An unknown name gets the same answer as a wrong
    // token, so the reply does not tell which names exist. "secre" and "secret!" are one character
    // short of and one beyond the real token: the comparison has to cover the whole text. The
    // order counts too, since the last case leaves the reason that is checked on the record after
    // the loop.
    for (const Cas& c : {
             Cas{{{"type", "touches"}, {"machine", "atelier"}}, "le premier message doit être bonjour",
                 "machines : \"atelier\" refusée : le premier message doit être bonjour"},
             Cas{{{"type", "bonjour"}, {"machine", "atelier"}, {"jeton", "secret"}}, "protocole 0, l'écran parle le 1",
                 "machines : \"atelier\" refusée : protocole 0, l'écran parle le 1"},
             Cas{{{"type", "bonjour"}, {"protocole", 2}, {"machine", "atelier"}, {"jeton", "secret"}},
                 "protocole 2, l'écran parle le 1", nullptr},
             Cas{{{"type", "bonjour"}, {"protocole", 1}, {"machine", "inconnue"}, {"jeton", "secret"}}, "jeton refusé",
                 "machines : \"inconnue\" refusée : jeton refusé"},
             Cas{{{"type", "bonjour"}, {"protocole", 1}, {"machine", "atelier"}, {"jeton", "secre"}}, "jeton refusé",
                 nullptr},
             Cas{{{"type", "bonjour"}, {"protocole", 1}, {"machine", "atelier"}, {"jeton", "secret!"}}, "jeton refusé",
                 nullptr},
         }) {
        MachineEssai m(port);
        m.envoyer(c.bonjour);
        auto r = m.message();
        ASSERT_TRUE(r) << c.bonjour;
        EXPECT_EQ(*r, (json{{"type", "refus"}, {"raison", c.raison}}));
        EXPECT_TRUE(m.fermeeParLEcran());
        if (c.ligne) {
            EXPECT_TRUE(s.attendreLigne(c.ligne)) << c.ligne;
        }
    }
    EXPECT_FALSE(fiche("inconnue")) << "an undeclared name leaves no trace";
    auto f = fiche("atelier");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Joignable);
    // A machine that was refused but never admitted does have a record, with -1 ns in place of an
    // age.
    EXPECT_EQ(f->Depuis, -1ns);
    EXPECT_EQ(f->Refus, "jeton refusé");
}

// A host that greets again and again with a wrong token, or that alternates
// refusals: its lines are limited per kind, and the pages it wakes are few.
TEST_F(Registre, RepeatedRefusalsAreLoggedOnceAnIntervalAndWakeThePagesSeldom) {
    tabloire::machines::Durees d = essai::dureesCourtes();
    d.journalRefus = 3s;
    d.reveilRefus = 400ms;
    demarrer(d);
    const auto refuser = [&](const json& bonjour) {
        MachineEssai m(port, "127.0.0.1", "127.0.0.3");
        m.envoyer(bonjour);
        auto r = m.message();
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["type"], "refus");
    };
    const json fauxJeton{{"type", "bonjour"}, {"protocole", 1}, {"machine", "atelier"}, {"jeton", "faux"}};
    const json autreProtocole{{"type", "bonjour"}, {"protocole", 2}, {"machine", "atelier"}, {"jeton", "secret"}};
    const auto debut = steady_clock::now();
    const auto avant = s.reveils();
    for (int i = 0; i < 40; ++i) refuser(fauxJeton);
    // The same refusal again and again changes nothing on screen: one wake-up.
    EXPECT_EQ(s.reveils(), avant + 1);
    for (int i = 0; i < 20; ++i) refuser(i % 2 ? fauxJeton : autreProtocole);
    const auto rafale = steady_clock::now() - debut;
    // Each alternation changes the machine's refusal: coalesced, one wake-up
    // an interval at most, and the last one shows.
    ASSERT_TRUE(attendre([&] { return fiche("atelier")->Refus == "jeton refusé"; }, 1000ms));
    std::this_thread::sleep_for(d.reveilRefus + 100ms);
    const auto reveils = s.reveils() - avant;
    const auto intervalles = duration_cast<milliseconds>(rafale + d.reveilRefus + 100ms) / d.reveilRefus;
    EXPECT_LE(reveils, static_cast<std::uint64_t>(intervalles) + 2) << "wake-ups in " << duration_cast<milliseconds>(rafale).count() << " ms";
    EXPECT_GE(reveils, 2u) << "the last refusal's change shows";
    if (steady_clock::now() - debut < d.journalRefus) {
        EXPECT_EQ(s.compterLignes("refusée : jeton refusé"), 1u) << "50 of them within the interval";
        EXPECT_EQ(s.compterLignes("refusée : protocole 2"), 1u);
    }
    // Past the interval, the next one goes out with the count of those left out.
    std::this_thread::sleep_for(d.journalRefus);
    refuser(fauxJeton);
    auto ligne = s.attendreLigne("(49 autres semblables depuis");
    ASSERT_TRUE(ligne) << "the 40 + 10 wrong tokens, less the one logged";
    EXPECT_NE(ligne->find("machines : \"atelier\" refusée : jeton refusé (49 autres semblables depuis"), std::string::npos);
    // Another host is another key: its first refusal goes out at once.
    MachineEssai ailleurs(port, "127.0.0.1", "127.0.0.4");
    ailleurs.envoyer(fauxJeton);
    ASSERT_TRUE(ailleurs.message());
    EXPECT_TRUE(attendre([&] {
        std::size_t n = 0;
        for (const auto& l : s.lignes()) n += l.ends_with("refusée : jeton refusé");
        return n == 2;
    }));
}

TEST_F(Registre, AWrongTokenForAConnectedMachineIsOnlyLogged) {
    demarrer();
    auto m = admise();
    ASSERT_TRUE(attendre([&] { return fiche("atelier") && fiche("atelier")->Joignable; }));
    // Taken once the machine is reachable, because the admission itself wakes the view. From here
    // on the count must not move: the intruder's refusal leaves the record of the connected
    // machine as it was.
    auto avant = s.reveils();
    MachineEssai intrus(port);
    auto r = intrus.bonjour("atelier", "faux");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["raison"], "jeton refusé");
    EXPECT_TRUE(fiche("atelier")->Joignable);
    EXPECT_EQ(fiche("atelier")->Refus, "");
    EXPECT_EQ(s.reveils(), avant);
    m->envoyer(json{{"type", "battement"}});
    // The first connection has to outlive the refusal of the second, so it sends a message and is
    // watched for 200 ms.
    EXPECT_FALSE(m->fermeeParLEcran(200ms));
}

TEST_F(Registre, UnreadableOrLateGreetingsAreClosedUnanswered) {
    demarrer();
    std::size_t demarrage = s.lignes().size();  // the start-up lines
    {
        MachineEssai m(port);
        m.envoyer(std::string("pas du json"));
        EXPECT_TRUE(m.fermeeParLEcran());
        EXPECT_FALSE(m.ligne(50ms));
    }
    {
        MachineEssai m(port);
        std::this_thread::sleep_for(500ms);  // past Bonjour (300 ms)
        // The name and token are right, so lateness is the one thing left to explain the close.
        m.bonjour("atelier", "secret");
        EXPECT_TRUE(m.fermeeParLEcran());
    }
    // A pause before checking an absence: a line logged slightly after the close would otherwise
    // be missed. The search then begins at the count taken after start-up, so the start-up lines
    // don't enter into it.
    std::this_thread::sleep_for(100ms);
    auto lignes = s.lignes();
    for (std::size_t i = demarrage; i < lignes.size(); ++i)
        EXPECT_EQ(lignes[i].find("machines :"), std::string::npos) << lignes[i];
}

// The gate through real sockets: what its table (portes_test) decides is
// carried out on the connections, and said once.
TEST_F(Registre, OneHostKeepingSilentConnectionsNeverLocksAMachineOut) {
    tabloire::machines::Durees d = essai::dureesCourtes();
    d.Bonjour = 5s;
    demarrer(d);
    std::vector<std::unique_ptr<MachineEssai>> muettes;
    for (int i = 0; i < 8; ++i) {
        muettes.push_back(std::make_unique<MachineEssai>(port, "127.0.0.1", "127.0.0.2"));
        ASSERT_TRUE(muettes.back()->connectee());
        muettes.back()->envoyerBrut("{");  // a greeting begun, never ended
    }
    // Two places a host: its six oldest are closed, long before their 5 s.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(muettes[i]->fermeeParLEcran(1000ms)) << "silent connection " << i;
    EXPECT_FALSE(muettes[7]->fermeeParLEcran(100ms)) << "its newest attempts are kept";
    // A machine from another host is welcomed at once, the two still waiting.
    auto debut = steady_clock::now();
    auto m = admise();
    EXPECT_LT(steady_clock::now() - debut, 1s);
    EXPECT_TRUE(attendre([&] { return fiche("atelier") && fiche("atelier")->Joignable; }));
    EXPECT_FALSE(muettes[6]->fermeeParLEcran(50ms));
    // Said once, however many were turned away.
    EXPECT_TRUE(s.attendreLigne("machines : 127.0.0.2 : plus de 2 connexions sans bonjour à la fois, la plus ancienne fermée"));
    EXPECT_EQ(s.compterLignes("connexions sans bonjour"), 1u);
}

TEST_F(Registre, AFullGateClosesTheOldestSilentConnectionForANewcomer) {
    tabloire::machines::Durees d = essai::dureesCourtes();
    d.Bonjour = 5s;
    demarrer(d);
    // Four hosts at their share: the eight places are taken.
    std::vector<std::unique_ptr<MachineEssai>> muettes;
    for (int i = 0; i < 8; ++i) {
        muettes.push_back(std::make_unique<MachineEssai>(port, "127.0.0.1", "127.0.0." + std::to_string(2 + i % 4)));
        muettes.back()->envoyerBrut("{");
        std::this_thread::sleep_for(10ms);  // their order of arrival is their age
    }
    std::this_thread::sleep_for(100ms);
    for (auto& c : muettes) EXPECT_FALSE(c->fermeeParLEcran(10ms));
    // A machine from a fifth host: the oldest of all is closed, and the machine welcomed.
    auto m = admise();
    EXPECT_TRUE(muettes[0]->fermeeParLEcran(1000ms));
    for (std::size_t i = 1; i < muettes.size(); ++i) EXPECT_FALSE(muettes[i]->fermeeParLEcran(10ms)) << i;
    EXPECT_TRUE(s.attendreLigne("machines : 8 connexions sans bonjour à la fois : la plus ancienne, de 127.0.0.2, fermée"));
    // The greeting read, its place came back: the next newcomer closes no one.
    MachineEssai autre(port, "127.0.0.1", "127.0.0.6");
    autre.envoyerBrut("{");
    for (std::size_t i = 1; i < muettes.size(); ++i) EXPECT_FALSE(muettes[i]->fermeeParLEcran(10ms)) << i;
}

TEST_F(Registre, HeartbeatsAndSilence) {
    tabloire::machines::Durees d = essai::dureesCourtes();
    // With 100 ms between heartbeats and 500 ms of allowed silence, several heartbeats fit in
    // before the cut. The machine sends nothing after its greeting, so the test also shows that
    // what the screen sends does not count as something received.
    d.Battement = 100ms;
    d.Silence = 500ms;
    demarrer(d);
    auto m = admise();
    auto b = m->message(1000ms);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->dump(), R"({"type":"battement"})");
    EXPECT_TRUE(m->fermeeParLEcran(2000ms));
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" déconnectée : rien reçu en 500ms"));
    EXPECT_FALSE(fiche("atelier")->Joignable);
}

TEST_F(Registre, AMachineThatClosesIsDisconnected) {
    demarrer();
    auto m = admise();
    ASSERT_TRUE(attendre([&] { return fiche("atelier")->Joignable; }));
    m->fermer();
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" déconnectée : connexion fermée par la machine"));
    EXPECT_TRUE(attendre([&] { return !fiche("atelier")->Joignable; }));
}

TEST_F(Registre, FaultsCutTheConnectionWithTheirReason) {
    demarrer();
    // The line is sent as it stands, so it may be broken JSON. Only the start of the reason is
    // compared, as the parser's own words follow it.
    struct Cas {
        std::string ligne;
        std::string raisonDebut;
    };
    // One key more than the 60 allowed, each with a valid id of its own, so that the count is the
    // sole fault.
    json soixanteEtUne = json::array();
    for (int i = 0; i < 61; ++i) soixanteEtUne.push_back(essai::touche("t" + std::to_string(i)));
    for (const Cas& c : {Cas{"", "message illisible : "}, Cas{"{\"type\":", "message illisible : "},
                         Cas{json{{"type", "touches"}, {"touches", soixanteEtUne}}.dump(), "61 touches, 60 au plus"},
                         Cas{json{{"type", "touches"}, {"touches", json::array({essai::touche("A")})}}.dump(),
                             "touche 1 : id \"A\" : minuscules, chiffres et tirets, 1 à 32"}}) {
        // Every case is admitted again under the same name. The wait for Joignable to fall,
        // further down, keeps one case's connection from being replaced by the next one's.
        auto m = admise();
        m->envoyer(c.ligne);
        auto r = m->messageUtile();
        ASSERT_TRUE(r) << c.ligne;
        EXPECT_EQ((*r)["type"], "refus");
        std::string raison = (*r)["raison"];
        EXPECT_TRUE(raison.starts_with(c.raisonDebut)) << raison;
        EXPECT_TRUE(m->fermeeParLEcran());
        EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" coupée : " + raison));
        EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" déconnectée : coupée"));
        ASSERT_TRUE(attendre([&] { return !fiche("atelier")->Joignable; }));
        // The machine receives the whole reason, while the record keeps it shortened by borner.
        EXPECT_EQ(fiche("atelier")->Refus, tabloire::machines::borner(raison));
    }
}

TEST_F(Registre, ALineOverSixMebibytesIsCut) {
    demarrer();
    auto m = admise();
    // 6 × 1024 × 1024 + 1 = 6291457 bytes, one over the limit, and no line end. The cut must
    // therefore come from the bytes already received, without waiting for the line to finish.
    m->envoyerBrut(std::string(6 * 1024 * 1024 + 1, 'x'));
    auto r = m->messageUtile();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"type", "refus"}, {"raison", "ligne de plus de 6291456 octets"}}));
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" déconnectée : coupée"));
}

TEST_F(Registre, UnknownTypesAndASecondGreetingAreIgnored) {
    demarrer();
    auto m = admise();
    // The greeting is valid and its token right, yet on a connection already admitted it is logged
    // as an ignored type and changes nothing.
    m->bonjour("atelier", "secret");
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" : type \"bonjour\" ignoré"));
    m->envoyer(json{{"type", "quoi"}});
    EXPECT_TRUE(s.attendreLigne("machines : \"atelier\" : type \"quoi\" ignoré"));
    EXPECT_FALSE(m->fermeeParLEcran(200ms));
    EXPECT_TRUE(fiche("atelier")->Joignable);
}

TEST_F(Registre, ValuesNothingReadsKeepTheMachineAndBrokenTextsAreRepaired) {
    demarrer();
    auto m = admise();
    m->envoyer(R"({"type":"battement","x":1e400,"y":[")" + std::string(1, '\xff') + R"(\ud800"]})");
    auto avant = s.reveils();
    m->envoyer(std::string(
        R"({"type":"touches","touches":[{"id":"a","libelle":"caf\u00e9 \udc00","genre":"application","z":-1e400}]})"));
    ASSERT_TRUE(attendre([&] { return s.reveils() > avant; }));
    EXPECT_FALSE(m->fermeeParLEcran(200ms));
    auto f = fiche("atelier");
    ASSERT_TRUE(f && f->Joignable && f->Touches);
    EXPECT_EQ((*f->Touches)[0].Libelle, "café \xEF\xBF\xBD");
}

TEST_F(Registre, ASecondAdmissionReplacesTheFirstConnection) {
    demarrer();
    auto premiere = admise();
    declarer(*premiere, {essai::touche("cafe")});
    auto seconde = admise();
    EXPECT_TRUE(premiere->fermeeParLEcran());
    EXPECT_FALSE(premiere->ligne(50ms)) << "no refusal for the replaced connection";
    // Time for a late line about the first connection to appear. Its end must not be reported as
    // the machine's disconnection, since the machine is still there through the second one.
    std::this_thread::sleep_for(100ms);
    for (const auto& l : s.lignes()) EXPECT_EQ(l.find("déconnectée"), std::string::npos) << l;
    auto f = *fiche("atelier");
    EXPECT_TRUE(f.Joignable);
    ASSERT_TRUE(f.Touches);
    EXPECT_EQ((*f.Touches)[0].ID, "cafe") << "the first connection's keys stay until the second declares";
    declarer(*seconde, {essai::touche("the")});
    EXPECT_EQ((*fiche("atelier")->Touches)[0].ID, "the");
}

TEST_F(Registre, KeyStates) {
    essai::HorlogeManuelle h;
    demarrer(essai::dureesCourtes(), h.horloge());
    auto m = admise();
    declarer(*m, {essai::touche("a"), essai::touche("b")});
    // Sends a partial state and tells whether it woke the view. The argument is a copy because the
    // type is added to it. A false answer takes the full 500 ms, the time needed to establish that
    // nothing happened.
    auto etat = [&](json e) {
        e["type"] = "etat";
        auto avant = s.reveils();
        m->envoyer(e);
        return attendre([&] { return s.reveils() > avant; }, 500ms);
    };
    EXPECT_FALSE(etat({{"id", "inconnue"}, {"ouverte", true}})) << "an undeclared key wakes nothing";
    // A state that carries nothing but the id is accepted and wakes the view, and the key keeps
    // its default values.
    EXPECT_TRUE(etat({{"id", "a"}}));
    auto ta = (*fiche("atelier")->Touches)[0];
    EXPECT_FALSE(ta.Ouverte);
    EXPECT_FALSE(ta.EnCours);
    EXPECT_EQ(ta.Dernier, "");
    EXPECT_TRUE(etat({{"id", "a"}, {"ouverte", true}}));
    // A state is merged field by field: this one says nothing of ouverte, which stays true from
    // the message before.
    EXPECT_TRUE(etat({{"id", "a"}, {"en_cours", true}}));
    ta = (*fiche("atelier")->Touches)[0];
    EXPECT_TRUE(ta.Ouverte);
    EXPECT_TRUE(ta.EnCours);
    // The 300 characters of detail are cut to 199 plus an ellipsis, 200 in all. The age is 60 s on
    // arrival and keeps growing with the clock: 5 s later the view gives 65 s.
    EXPECT_TRUE(etat({{"id", "a"}, {"dernier", {{"issue", "fait"}, {"detail", std::string(300, 'd')}, {"age", 60}}}}));
    h.avancer(5s);
    ta = (*fiche("atelier")->Touches)[0];
    EXPECT_EQ(ta.Dernier, "fait");
    EXPECT_EQ(ta.DernierDetail, std::string(199, 'd') + "…");
    EXPECT_EQ(ta.DernierAge, 65s);
    // An age outside the range is brought to the nearest bound, not refused: -5 becomes 0, and
    // 40000000 becomes 31536000, which is 365 days of 86400 s.
    EXPECT_TRUE(etat({{"id", "b"}, {"dernier", {{"issue", "echoue"}, {"age", -5}}}}));
    EXPECT_EQ((*fiche("atelier")->Touches)[1].DernierAge, 0s);
    EXPECT_TRUE(etat({{"id", "b"}, {"dernier", {{"issue", "echoue"}, {"age", 40000000}}}}));
    EXPECT_EQ((*fiche("atelier")->Touches)[1].DernierAge, seconds(31536000));
    // Declared again without b: b's state goes, a's stays.
    declarer(*m, {essai::touche("a"), essai::touche("c")});
    auto touches = *fiche("atelier")->Touches;
    EXPECT_TRUE(touches[0].Ouverte);
    EXPECT_EQ(touches[1].ID, "c");
    EXPECT_EQ(touches[1].Dernier, "");
    // When b comes back it is a new key. Its last outcome was "echoue" before it left, so an empty
    // one shows that the state went with the key.
    declarer(*m, {essai::touche("a"), essai::touche("b")});
    EXPECT_EQ((*fiche("atelier")->Touches)[1].Dernier, "") << "b's state did not survive its absence";
}

TEST_F(Registre, TheViewOrdersNamesAndMeasuresAges) {
    essai::HorlogeManuelle h;
    demarrer(essai::dureesCourtes(), h.horloge());
    auto a = admise("cuisine", "c");
    auto b = admise("Bureau", "b");
    auto c = admise("atelier", "secret");
    ASSERT_TRUE(attendre([&] { return vue().size() == 3; }));
    std::vector<std::string> noms;
    for (auto& m : vue()) noms.push_back(m.Nom);
    // Capitals come before small letters, as in a byte comparison, and the order of admission
    // (cuisine, Bureau, atelier) plays no part.
    EXPECT_EQ(noms, (std::vector<std::string>{"Bureau", "atelier", "cuisine"}));
    h.avancer(90s);
    EXPECT_EQ(fiche("atelier")->Depuis, 90s);
    c->fermer();
    // The disconnection must be recorded before the clock moves, because it restarts the age. The
    // result is then 10 s and not 100 s. The manual clock moves only when told to, so exact values
    // can be compared.
    ASSERT_TRUE(attendre([&] { return !fiche("atelier")->Joignable; }));
    h.avancer(10s);
    EXPECT_EQ(fiche("atelier")->Depuis, 10s);
}

TEST_F(Registre, TheConfigurationErrorIsBounded) {
    demarrer();
    auto m = admise();
    declarer(*m, {essai::touche("a")}, std::string(250, 'e'));
    // 250 characters are reduced to 199 and an ellipsis, the same bound as for the detail of an
    // outcome.
    EXPECT_EQ(fiche("atelier")->Erreur, std::string(199, 'e') + "…");
}

TEST_F(Registre, IconsAreFingerprintedStoredOnceAndServed) {
    demarrer();
    auto m = admise();
    std::string png1 = essai::pngBase64(1), png2 = essai::pngBase64(2);
    json t1 = essai::touche("a"), t2 = essai::touche("b"), t3 = essai::touche("c");
    t1["icone"] = {{"png", png1}, {"emoji", "☕"}};
    t2["icone"] = {{"png", png1}};
    t3["icone"] = {{"emoji", "🔧"}};
    declarer(*m, {t1, t2, t3});
    auto touches = *fiche("atelier")->Touches;
    ASSERT_EQ(touches.size(), 3u);
    EXPECT_EQ(touches[0].Icone.size(), 16u);
    EXPECT_EQ(touches[0].Icone, touches[1].Icone);
    EXPECT_EQ(touches[0].Emoji, "☕");
    EXPECT_EQ(touches[2].Icone, "");
    EXPECT_EQ(touches[2].Emoji, "🔧");
    auto bytes = tabloire::plateforme::depuisBase64(png1);
    auto r = essai::requete(s.port(), "GET", "/icone/" + touches[0].Icone + ".png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statut, 200);
    EXPECT_EQ(r->entete("content-type"), "image/png");
    EXPECT_EQ(r->entete("x-content-type-options"), "nosniff");
    EXPECT_EQ(r->entete("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(r->corps, std::string(bytes->begin(), bytes->end()));
    for (const std::string& chemin :
         std::vector<std::string>{"/icone/" + touches[0].Icone, "/icone/0123456789abcdef.png", "/icone/.png"}) {
        auto p = essai::requete(s.port(), "GET", chemin);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->statut, 404) << chemin;
        EXPECT_EQ(p->corps, "404 page not found\n");
    }
    // Still served once the machine is away; gone once the picture changes.
    std::string ancienne = touches[0].Icone;
    m->fermer();
    ASSERT_TRUE(attendre([&] { return !fiche("atelier")->Joignable; }));
    EXPECT_EQ(essai::requete(s.port(), "GET", "/icone/" + ancienne + ".png")->statut, 200);
    auto m2 = admise();
    t1["icone"] = {{"png", png2}};
    declarer(*m2, {t1});
    EXPECT_NE((*fiche("atelier")->Touches)[0].Icone, ancienne);
    EXPECT_EQ(essai::requete(s.port(), "GET", "/icone/" + ancienne + ".png")->statut, 404);
}

TEST_F(Registre, TheJsonViewNamesTheFieldsAsTheRecords) {
    demarrer();
    auto m = admise();
    json t = essai::touche("a", "Café", "commande");
    t["confirmer"] = true;
    declarer(*m, {t});
    auto r = essai::requete(s.port(), "GET", "/api/vue");
    ASSERT_TRUE(r);
    json v = json::parse(r->corps);
    ASSERT_EQ(v["machines"].size(), 1u) << "only the machines that came have a record";
    json f = v["machines"][0];
    EXPECT_EQ(f["Nom"], "atelier");
    EXPECT_EQ(f["Joignable"], true);
    EXPECT_TRUE(f["Depuis"].is_number_integer());
    std::vector<std::string> cles;
    for (auto& [k, _] : f["Touches"][0].items()) cles.push_back(k);
    // The whole set of names is compared, so a field added to the record or renamed fails here.
    // The order is by bytes, which puts "ID" before "Icone".
    std::sort(cles.begin(), cles.end());
    EXPECT_EQ(cles, (std::vector<std::string>{"Confirmer", "Dernier", "DernierAge", "DernierDetail", "Emoji", "EnCours",
                                              "Genre", "ID", "Icone", "Libelle", "Ouverte", "Retour", "RetourDetail"}));
    EXPECT_EQ(f["Touches"][0]["Libelle"], "Café");
    EXPECT_EQ(f["Touches"][0]["Confirmer"], true);
    // A machine without keys has null as its keys.
    auto b = admise("Bureau", "b");
    ASSERT_TRUE(attendre([&] { return vue().size() == 2; }));
    v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
    // "Bureau" sorts ahead of "atelier", so index 0 is the machine that has declared nothing.
    EXPECT_TRUE(v["machines"][0]["Touches"].is_null());
}

// No registry is attached here, so the fixture is not used. The key is then absent from the view,
// not an empty list, and the icon address still answers 404.
TEST(RegistreSansMachine, TheViewHasNoMachinesKey) {
    essai::ServeurEssai s;
    s.demarrer();
    json v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
    EXPECT_FALSE(v.contains("machines"));
    EXPECT_EQ(essai::requete(s.port(), "GET", "/icone/0123456789abcdef.png")->statut, 404);
}

}  // namespace
