// The music client against a fake Music Assistant over real HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "attente.hpp"
#include "client_http.hpp"
#include "faux_ma.hpp"
#include "horloge_manuelle.hpp"
#include "musique/musique.hpp"
#include "serveur_essai.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using essai::lecteur;
using nlohmann::json;
using tabloire::ClientMA;

// Checks the music client's requests, choice of player, favourites cache, refusals and deadlines,
// then the /musique route and the view built on it. Tests set what the fake answers to each
// command, act, then compare the outcome with the list of requests it received. This fixture calls
// ClientMA directly on a manual clock; its client comes last because it is built from the two
// members above it. RouteMusique, further down, starts a whole server on real time. One test sends
// requests straight to the fake, to hold its refusals to the words the others rely on.
class Musique : public testing::Test {
protected:
    essai::FauxMA ma;
    essai::HorlogeManuelle h{1'800'000'000s};
    ClientMA client{ma.base(), "jeton", h.horloge()};
};

// Without a token each call fails locally. A malformed demand is reported first: no player given,
// or an unknown command, is said to be invalid even though the token is missing too.
TEST(MusiqueSansJeton, NoRequestLeavesTheProcess) {
    essai::FauxMA ma;
    ClientMA c(ma.base(), "");
    EXPECT_TRUE(c.Lire().erreur().est(tabloire::ErrJetonAbsent));
    EXPECT_TRUE(c.Favoris().erreur().est(tabloire::ErrJetonAbsent));
    EXPECT_TRUE(c.Commander("salon", "suivant")->est(tabloire::ErrJetonAbsent));
    EXPECT_EQ(c.Jouer("", "x")->texte(), "demande invalide : aucune enceinte désignée");
    EXPECT_EQ(c.Commander("salon", "danse")->texte(), "demande invalide : commande \"danse\" inconnue");
    // The token is checked before the media is looked up among the favourites, which would take
    // requests.
    EXPECT_TRUE(c.Jouer("salon", "x")->est(tabloire::ErrJetonAbsent));
    EXPECT_TRUE(ma.requetes().empty());
}

TEST_F(Musique, RequestsCarryTheCommandObjectAndTheTwoHeaders) {
    ma.lecteurs(json::array({lecteur("salon", "Salon", "playing")}));
    ASSERT_TRUE(client.Lire().ok());
    // Commands return an optional error, so an empty value is the success.
    ASSERT_TRUE(!client.Commander("salon", "suivant"));
    auto r = ma.requetes();
    // Reading with a playing player takes two requests, the list and then that player's queue; the
    // command takes one and does not read the list first.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].commande, "players/all");
    EXPECT_EQ(r[0].messageId, "tabloire");
    EXPECT_FALSE(r[0].args) << "a read without arguments has no args member";
    EXPECT_EQ(r[0].autorisation, "Bearer jeton");
    EXPECT_EQ(r[0].typeContenu, "application/json");
    EXPECT_EQ(r[1].commande, "player_queues/get");
    EXPECT_EQ(*r[1].args, (json{{"queue_id", "salon"}}));
    EXPECT_EQ(r[2].commande, "players/cmd/next");
    // Commands carry another message id than reads.
    EXPECT_EQ(r[2].messageId, "tabloire-commande");
    EXPECT_EQ(*r[2].args, (json{{"player_id", "salon"}}));
    // Nothing of curl's own beyond what the request needs: no Accept, Expect nor User-Agent.
    const std::vector<std::string> entetes{"authorization", "content-length", "content-type", "host"};
    for (const auto& x : r) EXPECT_EQ(x.entetes, entetes) << x.commande;
}

// A playing player comes first, then the paused one shown last, then the first paused one in the
// list. A remembered player that has left the list ("c") is passed over, and an idle player is not
// shown.
TEST_F(Musique, TheShownPlayer) {
    struct Cas {
        json lecteurs;
        std::string dernierAvant;  // a player shown just before, to be remembered
        std::optional<std::string> montre;
    };
    std::vector<Cas> table{
        {json::array({lecteur("a", "A", "paused"), lecteur("b", "B", "playing")}), "", "b"},
        {json::array({lecteur("a", "A", "paused"), lecteur("b", "B", "paused")}), "b", "b"},
        {json::array({lecteur("a", "A", "paused"), lecteur("b", "B", "paused")}), "", "a"},
        {json::array({lecteur("a", "A", "paused"), lecteur("b", "B", "paused")}), "c", "a"},
        {json::array({lecteur("a", "A", "playing", false)}), "", std::nullopt},
        {json::array({lecteur("a", "A", "idle")}), "", std::nullopt},
    };
    for (const auto& c : table) {
        // The remembered player lives in the client, so each case needs a new one to start without
        // memory.
        ClientMA neuf(ma.base(), "jeton", h.horloge());
        if (!c.dernierAvant.empty()) {
            // A read where only this player plays is what makes the client remember it.
            ma.lecteurs(json::array({lecteur(c.dernierAvant, "X", "playing")}));
            ASSERT_TRUE(neuf.Lire().ok());
        }
        ma.lecteurs(c.lecteurs);
        auto l = neuf.Lire();
        ASSERT_TRUE(l.ok()) << l.erreur().texte();
        if (c.montre) {
            ASSERT_TRUE(l->morceau) << c.lecteurs;
            EXPECT_EQ(l->morceau->Lecteur, *c.montre) << c.lecteurs;
            // What is shown becomes the remembered player for the next read.
            EXPECT_EQ(neuf.Dernier(), *c.montre);
        } else {
            EXPECT_FALSE(l->morceau) << c.lecteurs;
        }
    }
}

// hide_in_ui keeps a player neither from being shown while it plays nor from the list once it is
// the remembered one. The unavailable player is left out, and the idle one can still be chosen.
TEST_F(Musique, AHiddenPlayingPlayerIsShownAndListedAsTheRememberedOne) {
    json cache = lecteur("cache", "Caché", "playing");
    cache["hide_in_ui"] = true;
    json absent = lecteur("absent", "Absent", "paused");
    absent["available"] = false;
    ma.lecteurs(json::array({absent, cache, lecteur("cuisine", "Cuisine", "idle", false)}));
    auto l = client.Lire();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->morceau->Lecteur, "cache");
    ASSERT_EQ(l->enceintes.size(), 2u);
    EXPECT_EQ(l->enceintes[0].ID, "cache");
    EXPECT_EQ(l->enceintes[1].ID, "cuisine");
}

// The position is the last one reported plus the time since: 250 s reported 2 s ago gives 252. In
// flow mode the queue's figures replace the player's, so 10 s reported 2 s ago gives 12.
TEST_F(Musique, PositionVolumeAndFlowMode) {
    json salon = lecteur("salon", "Salon", "playing");
    salon["elapsed_time"] = 250;
    salon["elapsed_time_last_updated"] = h.secondes() - 2;
    // The queue asked for is the active source, not the player's own id.
    salon["active_source"] = "file-1";
    // A null volume is read as -1, which stands apart from a real volume of 0.
    salon["volume_level"] = nullptr;
    ma.lecteurs(json::array({salon}));
    auto l = client.Lire();
    EXPECT_NEAR(l->morceau->Position, 252, 1e-6) << "an unknown queue answers null: the player's own position";
    EXPECT_EQ(ma.nombre("player_queues/get"), 1);
    EXPECT_EQ(l->morceau->Volume, -1);
    ma.file("file-1", {{"flow_mode", true}, {"elapsed_time", 10}, {"elapsed_time_last_updated", h.secondes() - 2}});
    EXPECT_NEAR(client.Lire()->morceau->Position, 12, 1e-6) << "the queue's time in flow mode";
    ma.file("file-1", {{"flow_mode", false}, {"elapsed_time", 10}, {"elapsed_time_last_updated", h.secondes() - 2}});
    EXPECT_NEAR(client.Lire()->morceau->Position, 252, 1e-6);
    // A text where a boolean belongs spoils the queue only; the read succeeds and falls back on
    // the player's position.
    ma.file("file-1", {{"flow_mode", "oui"}});
    EXPECT_NEAR(client.Lire()->morceau->Position, 252, 1e-6) << "an unreadable queue is ignored";
}

// A 401 gives one message whatever its body. A 403 names the missing scope only when the body is
// the server's exact sentence around a plain scope name: with tags around players.read, the
// general message is used and the body is not repeated.
TEST_F(Musique, ReadRefusalsAndFaults) {
    struct Cas {
        int statut;
        std::string corps;
        std::string texte;  // empty: only checks that it fails
    };
    // A 200 can fail too: a blank body, an object with details, text that is not JSON, or an array
    // padded with 5 MiB of spaces.
    std::vector<Cas> table{
        {401, "", "jeton refusé (401 Unauthorized) : en régénérer un"},
        {401, "Authentication required", "jeton refusé (401 Unauthorized) : en régénérer un"},
        {403, "This command requires the players.read scope",
         "lecture refusée (403 Forbidden) : le jeton n'a pas la portée players.read — en poser un depuis un compte qui "
         "a ce droit"},
        {403, "Admin access required",
         "lecture refusée (403 Forbidden) : le compte du jeton n'a pas ce droit — en poser un depuis un compte qui l'a"},
        {403, "non",
         "lecture refusée (403 Forbidden) : le compte du jeton n'a pas ce droit — en poser un depuis un compte qui l'a"},
        {403, "This command requires the <b>players.read</b> scope",
         "lecture refusée (403 Forbidden) : le compte du jeton n'a pas ce droit — en poser un depuis un compte qui l'a"},
        {500, "panne", "music assistant a répondu 500 Internal Server Error"},
        {200, "", "music assistant a répondu un corps vide"},
        {200, "  \n", "music assistant a répondu un corps vide"},
        {200, R"({"details":"lecteurs indisponibles"})", "music assistant : lecteurs indisponibles"},
        {200, "pas du json", ""},
        {200, "[" + std::string(5 * 1024 * 1024, ' ') + "]", ""},
    };
    // One client serves for all cases: it keeps no failure, so each Lire asks the fake again and
    // sees the new script.
    for (const auto& c : table) {
        ma.script("players/all", c.statut, c.corps);
        auto l = client.Lire();
        ASSERT_FALSE(l.ok()) << c.statut << " " << c.corps.substr(0, 30);
        if (!c.texte.empty()) {
            EXPECT_EQ(l.erreur().texte(), c.texte);
        }
    }
}

// Timed on the real clock, since the manual one has no say in the network deadline. The answer
// would take 5 s, so returning before 4 s shows that the client gave up.
TEST_F(Musique, AStalledServerIsGivenUpAfterThreeSeconds) {
    ma.script("players/all", 200, "[]", 5000ms);
    auto debut = steady_clock::now();
    auto l = client.Lire();
    auto duree = steady_clock::now() - debut;
    ASSERT_FALSE(l.ok());
    EXPECT_GE(duree, 2900ms);
    EXPECT_LT(duree, 4000ms);
    EXPECT_EQ(l.erreur().texte(), "pas de réponse en 3 s");
    // The short text is for the screen; the method and address go into the detail.
    EXPECT_TRUE(l.erreur().detail().starts_with("POST " + ma.base() + "/api : ")) << l.erreur().detail();
}

// A refusal that names its scope gets the firm message. Otherwise the status and the trimmed body
// are quoted and the missing scope is only supposed; the sentence with an empty scope name falls
// in that second group.
TEST_F(Musique, CommandRefusalsAndDetails) {
    struct Cas {
        int statut;
        std::string corps;
        std::string texte;  // empty: success
    };
    // On a 200, only an object with non-empty details is a failure. An empty body, null, an array
    // or another object is a success, unlike a read, where an empty body is an error.
    std::vector<Cas> table{
        {403, "This command requires the players.control scope",
         "commande refusée alors que la lecture passe (403 Forbidden) : le jeton est en lecture seule, sans la portée "
         "players.control — en poser un depuis un compte qui a ce droit"},
        {403, "interdit\n",
         "commande refusée alors que la lecture passe (403 Forbidden interdit) : le jeton n'a sans doute pas la "
         "portée players.control — en poser un depuis un compte qui a ce droit"},
        {403, "Admin access required",
         "commande refusée alors que la lecture passe (403 Forbidden Admin access required) : le jeton n'a sans doute "
         "pas la portée players.control — en poser un depuis un compte qui a ce droit"},
        {403, "This command requires the  scope",
         "commande refusée alors que la lecture passe (403 Forbidden This command requires the  scope) : le jeton n'a "
         "sans doute pas la portée players.control — en poser un depuis un compte qui a ce droit"},
        {401, "Authentication required",
         "commande refusée alors que la lecture passe (401 Unauthorized Authentication required) : le jeton n'a sans "
         "doute pas la portée players.control — en poser un depuis un compte qui a ce droit"},
        {200, R"({"details":"lecteur occupé"})", "music assistant : lecteur occupé"},
        {200, "", ""},
        {200, "null", ""},
        {200, "[1]", ""},
        {200, R"({"result":true})", ""},
        {200, R"({"details":""})", ""},
        {500, " cassé ", "music assistant a refusé players/cmd/next : 500 Internal Server Error cassé"},
    };
    for (const auto& c : table) {
        ma.script("players/cmd/next", c.statut, c.corps);
        auto e = client.Commander("salon", "suivant");
        if (c.texte.empty()) {
            EXPECT_FALSE(e) << c.corps << " : " << e->texte();
        } else {
            ASSERT_TRUE(e) << c.corps;
            EXPECT_EQ(e->texte(), c.texte);
        }
    }
}

// A step is 5, held between 0 and 100: 97 + 5 is sent as 100, 3 - 5 as 0 and 40 - 5 as 35. At 100
// the command is still sent, with 100.
TEST_F(Musique, VolumeSteps) {
    struct Cas {
        int volume;
        std::string commande;
        int envoye;
    };
    for (const Cas& c : {Cas{97, "volume-plus", 100}, Cas{3, "volume-moins", 0}, Cas{100, "volume-plus", 100},
                         Cas{40, "volume-moins", 35}}) {
        json salon = lecteur("salon", "Salon", "playing");
        salon["volume_level"] = c.volume;
        ma.lecteurs(json::array({salon}));
        // Forgets the requests of the previous case, so that the last one recorded belongs to this
        // command.
        ma.oublier();
        ASSERT_FALSE(client.Commander("salon", c.commande));
        auto r = ma.requetes();
        // The step needs the present volume, so the client reads the players first and the setting
        // is the last request.
        ASSERT_EQ(r.back().commande, "players/cmd/volume_set");
        EXPECT_EQ(*r.back().args, (json{{"player_id", "salon"}, {"volume_level", c.envoye}}));
    }
    json muet = lecteur("salon", "Salon", "playing");
    muet["volume_level"] = nullptr;
    ma.lecteurs(json::array({muet}));
    ma.oublier();
    // With no known volume there is nothing to add to: the command fails after the read, and
    // nothing is set.
    EXPECT_EQ(client.Commander("salon", "volume-plus")->texte(), "l'enceinte Salon ne règle pas son volume");
    EXPECT_EQ(ma.nombre("players/cmd/volume_set"), 0);
    EXPECT_EQ(client.Commander("autre", "volume-plus")->texte(), "enceinte \"autre\" introuvable");
    EXPECT_EQ(client.Commander("", "suivant")->texte(), "demande invalide : aucun lecteur désigné");
}

// A library entry in the shape the client reads, with its pictures under metadata.images; by
// default it has none.
json item(const std::string& uri, const std::string& nom, json images = json::array()) {
    return {{"uri", uri}, {"name", nom}, {"metadata", {{"images", images}}}};
}

// Types keep the order in which they are asked, albums first, and names are sorted within each
// type. Sorting sets case and accents aside: étang comes before Été because a precedes e in third
// place, and both come after beta. Entries without a uri or a name are dropped, so seven albums
// give five.
TEST_F(Musique, FavouritesInTypeOrderSortedByNameAndCached) {
    ma.enveloppe(true);
    ma.bibliotheque("albums", json::array({item("a:b", "beta"), item("a:E", "Été"), item("a:A", "Alpha"),
                                            item("a:e", "étang"), item("a:a", "alpha"), item("", "sans uri"),
                                            item("a:x", "")}));
    ma.bibliotheque("radios", json::array({item("r:1", "Radio", json::array({{{"type", "thumb"},
                                                                               {"path", "https://img/r.jpg"},
                                                                               {"remotely_accessible", true}}}))}));
    auto f = client.Favoris();
    ASSERT_TRUE(f.ok()) << f.erreur().texte();
    std::vector<std::string> noms;
    for (auto& x : *f) noms.push_back(x.Nom + "/" + x.Type);
    EXPECT_EQ(noms, (std::vector<std::string>{"Alpha/albums", "alpha/albums", "beta/albums", "étang/albums",
                                              "Été/albums", "Radio/radios"}));
    // Index 5 is the radio, after the five albums kept; its picture is marked as remotely
    // accessible and its address is passed on unchanged.
    EXPECT_EQ((*f)[5].Pochette, "https://img/r.jpg");
    auto r = ma.requetes();
    // One request for each of the five types, each limited to 50 favourites.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].commande, "music/albums/library_items");
    EXPECT_EQ(*r[0].args, (json{{"favorite", true}, {"limit", 50}}));
    EXPECT_EQ(r[4].commande, "music/tracks/library_items");
    h.avancer(59s);
    ASSERT_TRUE(client.Favoris().ok());
    EXPECT_EQ(ma.requetes().size(), 5u) << "served from the cache";
    // 59 + 2 = 61 s since the list was read, past the minute it is kept, so all five types are
    // asked again and the count goes from 5 to 10.
    h.avancer(2s);
    ASSERT_TRUE(client.Favoris().ok());
    EXPECT_EQ(ma.requetes().size(), 10u);
}

// One failing type out of five fails the whole refresh: the caller gets the error, not a partial
// list or the old one.
TEST_F(Musique, AFailedRefreshKeepsTheOldCache) {
    ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
    ASSERT_TRUE(client.Favoris().ok());
    h.avancer(61s);
    ma.script("music/playlists/library_items", 500, "");
    auto f = client.Favoris();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.erreur().texte(), "music assistant a répondu 500 Internal Server Error");
    ma.retirerScript("music/playlists/library_items");
    ma.oublier();
    // The clock has not moved since the failure. Had the failure restarted the cache's minute,
    // this call would send no request.
    ASSERT_TRUE(client.Favoris().ok());
    EXPECT_EQ(ma.nombre("music/albums/library_items"), 1) << "the stale cache was not renewed by the failure";
}

// Views arriving together after the expiry: one refill, which the others
// wait for and share, its list or its error; after a failure the next call
// tries again.
TEST_F(Musique, OneRefillAtATimeSharedByTheCallersWaitingForIt) {
    struct Cas {
        int statut;
        int requetesEnsuite;  // albums requests of the call that follows
    };
    for (Cas c : {Cas{200, 0}, Cas{500, 1}}) {
        // Each case starts from its own client with a filled cache, made stale by the 61 s that
        // follow.
        ClientMA neuf(ma.base(), "jeton", h.horloge());
        ma.retirerScript("music/albums/library_items");
        ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
        ASSERT_TRUE(neuf.Favoris().ok());
        h.avancer(61s);
        // The 300 ms delay keeps the refill in progress while the other callers arrive. The new
        // entry, "a:2", tells the refilled list from the old cache.
        ma.script("music/albums/library_items", c.statut, json::array({item("a:2", "Deux")}).dump(), 300ms);
        ma.oublier();
        constexpr int n = 8;
        // One slot for each thread, allocated beforehand, so the threads write without a lock. The
        // optional is there because a slot has no result until its thread has one.
        std::vector<std::optional<tabloire::plateforme::Resultat<std::vector<tabloire::Favori>>>> obtenus(n);
        {
            // The latch lets the eight threads go together. It is declared before them, so they
            // are joined at the end of the block while it still exists.
            std::latch depart(n);
            std::vector<std::jthread> fils;
            for (int i = 0; i < n; ++i) {
                fils.emplace_back([&, i] {
                    depart.arrive_and_wait();
                    obtenus[static_cast<std::size_t>(i)].emplace(neuf.Favoris());
                });
            }
        }
        EXPECT_EQ(ma.nombre("music/albums/library_items"), 1) << c.statut;
        // The callers that waited get the same outcome as the one that asked, the new list or the
        // error; none falls back on the stale list.
        for (const auto& o : obtenus) {
            ASSERT_EQ(o->ok(), c.statut == 200) << c.statut;
            if (o->ok()) {
                ASSERT_EQ((*o)->size(), 1u);
                EXPECT_EQ((**o)[0].URI, "a:2");
            } else {
                EXPECT_EQ(o->erreur().texte(), "music assistant a répondu 500 Internal Server Error");
            }
        }
        ma.retirerScript("music/albums/library_items");
        ASSERT_TRUE(neuf.Favoris().ok());
        // After a success the cache answers and the count stays at 1. After a failure nothing was
        // kept, so this call asks again and it reaches 2.
        EXPECT_EQ(ma.nombre("music/albums/library_items"), 1 + c.requetesEnsuite) << c.statut;
    }
}

// A play first looks the media up in the favourites, through the same one-minute cache as the
// view, and is refused as an invalid demand when it is not there.
TEST_F(Musique, OnlyCurrentFavouritesArePlayed) {
    ma.lecteurs(json::array({lecteur("salon", "Salon", "idle", false)}));
    ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
    ASSERT_FALSE(client.Jouer("salon", "a:1"));
    auto r = ma.requetes().back();
    EXPECT_EQ(r.commande, "player_queues/play_media");
    EXPECT_EQ(*r.args, (json{{"queue_id", "salon"}, {"media", "a:1"}}));
    ma.bibliotheque("albums", json::array());
    // The emptied library is noticed only once the cached list has expired; without this step the
    // second play would still be accepted.
    h.avancer(61s);
    auto e = client.Jouer("salon", "a:1");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->est(tabloire::ErrDemandeInvalide));
    EXPECT_EQ(e->texte(), "demande invalide : \"a:1\" n'est pas un favori");
}

// As the music server: the play answers once the player plays, which
// "players/all" shows from then on, not before.
TEST_F(Musique, APlayAnswersOnceThePlayerPlaysAndShowsFromThen) {
    ma.lecteurs(json::array({lecteur("salon", "Salon", "idle", false)}));
    ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
    ma.demarrageLecture(400ms);
    // Fills the favourites cache first, so that the play below goes straight to play_media.
    ASSERT_TRUE(client.Favoris().ok());
    tabloire::plateforme::Echec echec;
    steady_clock::duration duree{};
    {
        // Runs in a thread because the play blocks until the player starts. The end of the block
        // joins it, so the error and the duration are complete when they are read afterwards.
        std::jthread jouer([&] {
            auto debut = steady_clock::now();
            echec = client.Jouer("salon", "a:1");
            duree = steady_clock::now() - debut;
        });
        // Once the request is recorded, the 400 ms start is under way; the read that follows has
        // to fall within it.
        ASSERT_TRUE(essai::attendre([&] { return ma.nombre("player_queues/play_media") == 1; }));
        // A second client, so that the read shares no state with the one busy playing.
        ClientMA pendant(ma.base(), "jeton", h.horloge());
        auto l = pendant.Lire();
        ASSERT_TRUE(l.ok()) << l.erreur().texte();
        EXPECT_FALSE(l->morceau) << "not playing before it starts";
    }
    EXPECT_FALSE(echec) << echec->texte();
    EXPECT_GE(duree, 400ms);
    auto l = client.Lire();
    ASSERT_TRUE(l.ok()) << l.erreur().texte();
    ASSERT_TRUE(l->morceau);
    EXPECT_EQ(l->morceau->Lecteur, "salon");
    EXPECT_EQ(l->morceau->Titre, "Un");
    EXPECT_TRUE(l->morceau->Joue);
}

// Tokens of accounts with fewer rights, refused by the music server as it
// refuses them: each is told the scope its account lacks.
TEST(MusiqueJetons, EachTokenIsToldWhatItsAccountLacks) {
    essai::FauxMA ma;
    ma.lecteurs(json::array({lecteur("salon", "Salon", "playing")}));
    ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
    const std::set<std::string> lecture{"players.read", "queues.read", "library.read"};
    std::set<std::string> pilote = lecture;
    pilote.insert("players.control");
    ma.jeton("admin", {"*"});
    ma.jeton("lecture", lecture);
    ma.jeton("pilote", pilote);
    ma.jeton("bibliotheque", {"library.read"});
    // The two control scopes are distinct: skipping a track needs players.control, playing a media
    // needs queues.control. The "pilote" token has the first only, so it can skip but not play.
    const std::string seuleSansLecteurs =
        "commande refusée alors que la lecture passe (403 Forbidden) : le jeton est en lecture seule, sans la portée "
        "players.control — en poser un depuis un compte qui a ce droit";
    const std::string seuleSansFile =
        "commande refusée alors que la lecture passe (403 Forbidden) : le jeton est en lecture seule, sans la portée "
        "queues.control — en poser un depuis un compte qui a ce droit";
    const std::string revoque = "jeton refusé (401 Unauthorized) : en régénérer un";
    struct Cas {
        std::string jeton;
        std::string lire, suivant, jouer;  // empty: it succeeds
    };
    // A play reads the favourites before it commands. "bibliotheque" may read them and so gets as
    // far as the refusal of play_media, while "revoque", a token the fake was never given, is
    // stopped at the favourites and gets the read's message.
    std::vector<Cas> table{
        {"admin", "", "", ""},
        {"lecture", "", seuleSansLecteurs, seuleSansFile},
        {"pilote", "", "", seuleSansFile},
        {"bibliotheque",
         "lecture refusée (403 Forbidden) : le jeton n'a pas la portée players.read — en poser un depuis un compte qui "
         "a ce droit",
         seuleSansLecteurs, seuleSansFile},
        {"revoque", revoque,
         "commande refusée alors que la lecture passe (401 Unauthorized Authentication required) : le jeton n'a sans "
         "doute pas la portée players.control — en poser un depuis un compte qui a ce droit",
         revoque},
    };
    for (const auto& c : table) {
        ClientMA client(ma.base(), c.jeton);
        auto l = client.Lire();
        EXPECT_EQ(l.ok() ? "" : l.erreur().texte(), c.lire) << c.jeton;
        auto suivant = client.Commander("salon", "suivant");
        EXPECT_EQ(suivant ? suivant->texte() : "", c.suivant) << c.jeton;
        auto jouer = client.Jouer("salon", "a:1");
        EXPECT_EQ(jouer ? jouer->texte() : "", c.jouer) << c.jeton;
    }
}

// The fake's answers and refusals are the music server's (its webserver
// controller and its scope check): status, type, words.
TEST(FauxMAFidele, AnswersAndRefusalsInTheMusicServersWords) {
    essai::FauxMA ma;
    ma.lecteurs(json::array({lecteur("salon", "Salon", "idle", false)}));
    ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
    ma.jeton("admin", {"*"});
    ma.jeton("lecture", {"players.read", "queues.read", "library.read"});
    // Builds a request body; when no arguments are given the args member is left out altogether,
    // not sent as null.
    auto commande = [](const std::string& nom, json args = nullptr) {
        json c{{"message_id", "1"}, {"command", nom}};
        if (!args.is_null()) c["args"] = std::move(args);
        return c.dump();
    };
    const std::string texte = "text/plain; charset=utf-8";
    const std::string donnees = "application/json";
    struct Cas {
        std::string corps;
        std::string jeton;  // empty: no Authorization
        int statut;
        std::string type;
        std::string reponse;
    };
    // The cases follow the order of the checks: body, JSON, required field, known command, token,
    // scope, then arguments. So an unknown command without a token answers 400, not 401, and an
    // argument fault shows as a 500 only to a token with the scope. An unknown queue is no fault
    // and answers null.
    std::vector<Cas> table{
        {"", "admin", 400, texte, "Body required"},
        {"pas du json", "admin", 400, texte, "Invalid JSON: pas du json"},
        {R"({"message_id":"1"})", "admin", 400, texte, "Invalid JSON: missing required field"},
        {commande("players/danse"), "", 400, texte, "Invalid Command: players/danse"},
        {commande("players/all"), "", 401, texte, "Authentication required"},
        {commande("players/all"), "revoque", 401, texte, "Authentication required"},
        {commande("players/cmd/next", {{"player_id", "salon"}}), "lecture", 403, texte,
         "This command requires the players.control scope"},
        {commande("player_queues/play_media", {{"queue_id", "salon"}, {"media", "a:1"}}), "lecture", 403, texte,
         "This command requires the queues.control scope"},
        {commande("players/cmd/next"), "admin", 500, texte, "Internal server error"},
        {commande("players/cmd/volume_set", {{"player_id", "salon"}, {"volume_level", "fort"}}), "admin", 500, texte,
         "Internal server error"},
        {commande("players/cmd/next", {{"player_id", "cave"}}), "admin", 500, texte, "Internal server error"},
        {commande("player_queues/play_media", {{"queue_id", "salon"}, {"media", "x:9"}}), "admin", 500, texte,
         "Internal server error"},
        {commande("player_queues/get", {{"queue_id", "cave"}}), "lecture", 200, donnees, "null"},
        {commande("players/cmd/next", {{"player_id", "salon"}}), "admin", 200, donnees, "null"},
    };
    for (const auto& c : table) {
        std::vector<std::pair<std::string, std::string>> entetes{{"Content-Type", "application/json"}};
        // A case with an empty token sends no Authorization header at all, which is not the same
        // as an empty Bearer.
        if (!c.jeton.empty()) entetes.emplace_back("Authorization", "Bearer " + c.jeton);
        auto r = essai::requete(ma.port(), "POST", "/api", c.corps, entetes);
        ASSERT_TRUE(r) << c.corps;
        EXPECT_EQ(r->statut, c.statut) << c.corps;
        EXPECT_EQ(r->entete("content-type"), c.type) << c.corps;
        EXPECT_EQ(r->corps, c.reponse) << c.corps;
        // Only a 401 carries the authentication challenge; the other answers must not have that
        // header.
        EXPECT_EQ(r->entete("www-authenticate"), c.statut == 401 ? "Bearer realm=\"Music Assistant\"" : "") << c.corps;
    }
}

// The route and the view, through the server.
class RouteMusique : public testing::Test {
protected:
    // The fake is filled and the configuration set before demarrer, so the server has its address
    // and token from the start.
    void SetUp() override {
        ma.lecteurs(json::array({lecteur("salon", "Salon", "playing")}));
        ma.bibliotheque("albums", json::array({item("a:1", "Un")}));
        s.parametres.configuration.musicAssistant = ma.base();
        s.parametres.configuration.musicJeton = "jeton";
        s.demarrer();
    }
    // The content type can be changed because the route checks it before it looks at the body.
    std::optional<essai::Reponse> poster(const std::string& corps, const std::string& type = "application/json") {
        return essai::requete(s.port(), "POST", "/musique", corps, {{"Content-Type", type}});
    }
    essai::FauxMA ma;
    // Declared after the fake, so the server is destroyed first and has a music server to talk to
    // for as long as it runs.
    essai::ServeurEssai s;
};

// The status says where the fault lies: 415 for the type, 400 for a body or demand that can't be
// accepted, 502 when the demand was sound but could not be carried out. Member names are matched
// whatever their case, and a charset after the type is accepted.
TEST_F(RouteMusique, Statuses) {
    struct Cas {
        std::string corps;
        std::string type;
        int statut;
        std::string texte;
    };
    // The body of 5000 letters passes the 4096-octet limit and is refused for its size, not as an
    // unknown command.
    std::vector<Cas> table{
        {R"({"commande":"suivant","lecteur":"salon"})", "text/plain", 415, "application/json attendu\n"},
        {"", "application/json", 400, "demande illisible : fin inattendue du JSON\n"},
        {R"({"commande":5})", "application/json", 400,
         "demande illisible : commande : un texte attendu, pas le nombre 5\n"},
        {R"({"commande":")" + std::string(5000, 'x') + "\"}", "application/json", 400,
         "demande illisible : corps de la requête de plus de 4096 octets\n"},
        {R"({"commande":"danse","lecteur":"salon"})", "application/json", 400,
         "demande invalide : commande \"danse\" inconnue\n"},
        {R"({"commande":"jouer","lecteur":"salon","media":"x:9"})", "application/json", 400,
         "demande invalide : \"x:9\" n'est pas un favori\n"},
        {R"({"commande":"volume-plus","lecteur":"cuisine"})", "application/json", 502,
         "enceinte \"cuisine\" introuvable\n"},
        {R"({"Commande":"suivant","LECTEUR":"salon"})", "application/json; charset=utf-8", 204, ""},
        {R"({"commande":"jouer","lecteur":"salon","media":"a:1"})", "application/json", 204, ""},
    };
    for (const auto& c : table) {
        auto r = poster(c.corps, c.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statut, c.statut) << c.corps.substr(0, 60);
        EXPECT_EQ(r->corps, c.texte);
    }
}

// The music server answers a play only once the player plays, seconds
// later: the play has 10 s, the other commands keep their 3 s.
TEST_F(RouteMusique, APlayWaitsForThePlayerToStartWhereTheOtherCommandsKeepThreeSeconds) {
    // The player starts idle, so the track seen at the end can only come from the play.
    ma.lecteurs(json::array({lecteur("salon", "Salon", "idle", false)}));
    // 4 s lies between the two deadlines: too long for an ordinary command, short enough for a
    // play.
    ma.demarrageLecture(4000ms);
    ma.script("players/cmd/next", 200, "null", 4000ms);
    struct Cas {
        std::string corps;
        int statut;
        std::string texte;
        milliseconds auMoins, auPlus;
    };
    // The play must last its 4 s and succeed. The other command must stop at about 3 s; its 5 s
    // upper bound only leaves room for a slow machine.
    for (const Cas& c : {Cas{R"({"commande":"jouer","lecteur":"salon","media":"a:1"})", 204, "", 4000ms, 9500ms},
                         Cas{R"({"commande":"suivant","lecteur":"salon"})", 502, "pas de réponse en 3 s\n", 2900ms, 5000ms}}) {
        auto debut = steady_clock::now();
        // Given 12 s, longer than the play's 10, so that the server's deadline is the one observed
        // and not the test client's.
        auto r = essai::requete(s.port(), "POST", "/musique", c.corps, {{"Content-Type", "application/json"}}, 12000ms);
        auto duree = steady_clock::now() - debut;
        ASSERT_TRUE(r) << c.corps;
        EXPECT_EQ(r->statut, c.statut) << c.corps;
        EXPECT_EQ(r->corps, c.texte);
        EXPECT_GE(duree, c.auMoins) << c.corps;
        EXPECT_LT(duree, c.auPlus) << c.corps;
    }
    // The view is taken from the application itself, with no HTTP request in between.
    auto v = s.app().vue();
    ASSERT_TRUE(v.Morceau);
    EXPECT_EQ(v.Morceau->Titre, "Un");
    EXPECT_TRUE(v.Morceau->Joue);
}

// A second server beside the fixture's, with the address of the music server but no token. The
// lambda hides the fixture's poster, which would send to the other server.
TEST_F(RouteMusique, WithoutATokenCommandsAnswer503) {
    essai::ServeurEssai sansJeton;
    sansJeton.parametres.configuration.musicAssistant = ma.base();
    sansJeton.demarrer();
    auto poster = [&](const std::string& corps) {
        return essai::requete(sansJeton.port(), "POST", "/musique", corps, {{"Content-Type", "application/json"}});
    };
    auto r = poster(R"({"commande":"suivant","lecteur":"salon"})");
    EXPECT_EQ(r->statut, 503);
    EXPECT_EQ(r->corps, "aucun jeton : poser MUSIC_ASSISTANT_JETON (voir le README)\n");
    EXPECT_EQ(poster(R"({"commande":"danse"})")->statut, 400) << "an unknown command before the token";
}

TEST_F(RouteMusique, ASuccessWakesThePagesAQuarterSecondLater) {
    essai::Flux f(s.port());
    // A wake sent before the page's stream is registered would be missed, so the command waits for
    // the registration.
    ASSERT_TRUE(essai::attendre([&] { return s.app().diffuseur().nombre() == 1; }));
    auto r = poster(R"({"commande":"lecture-pause","lecteur":"salon"})");
    ASSERT_EQ(r->statut, 204);
    // Read once the answer is back, so slightly after the server began its 250 ms; the lower bound
    // is 200 ms for that reason.
    auto repondu = steady_clock::now();
    EXPECT_FALSE(f.suivant(150ms)) << "not before the 250 ms";
    ASSERT_TRUE(f.suivant(2000ms));
    auto ecart = steady_clock::now() - repondu;
    EXPECT_GE(ecart, 200ms);
    EXPECT_LT(ecart, 1000ms);
    EXPECT_EQ(ma.requetes().back().commande, "players/cmd/play_pause");
}

// A failed read takes away all that depends on it: the track, the speakers and the favourites
// leave the view, and only the error remains.
TEST_F(RouteMusique, TheViewShowsTheMusic) {
    auto v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
    EXPECT_EQ(v["morceau"]["lecteur"], "salon");
    EXPECT_EQ(v["morceau"]["titre"], "Titre de Salon");
    EXPECT_EQ(v["morceau"]["palette"], json::object());
    EXPECT_EQ(v["enceintes"], json::parse(R"([{"id":"salon","nom":"Salon"}])"));
    EXPECT_EQ(v["enceinte_par_defaut"], "salon");
    EXPECT_EQ(v["favoris"], json::parse(R"([{"uri":"a:1","nom":"Un","type":"albums"}])"));
    EXPECT_FALSE(v.contains("musique_erreur"));
    ma.script("players/all", 401, "");
    // Clears the count, so that the single request expected at the end is the refused read.
    ma.oublier();
    v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
    EXPECT_EQ(v["musique_erreur"], "jeton refusé (401 Unauthorized) : en régénérer un");
    for (const char* absente : {"morceau", "enceintes", "favoris", "enceinte_par_defaut", "favoris_erreur"}) {
        EXPECT_FALSE(v.contains(absente)) << absente;
    }
    EXPECT_EQ(ma.requetes().size(), 1u) << "the favourites are not asked for after a failed read";
}

// The reverse of a failed read: the players are read first, so an error in the favourites is shown
// under its own name and leaves the track in place.
TEST_F(RouteMusique, AFavouritesFailureShowsBesideTheTrack) {
    ma.script("music/albums/library_items", 200, R"({"details":"bibliothèque en cours d'analyse"})");
    auto v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
    EXPECT_EQ(v["favoris_erreur"], "music assistant : bibliothèque en cours d'analyse");
    EXPECT_EQ(v["morceau"]["lecteur"], "salon");
}

}  // namespace

namespace {

// A music server that stops answering: the views go on at once with the last
// track known and say so; the pages are woken when the answer comes.
TEST_F(RouteMusique, AServerThatStopsAnsweringLeavesTheLastTrackShown) {
    // A view that does not come within the delay gives a null JSON value, which the test can check
    // without ending in an exception.
    auto vue = [&](std::chrono::milliseconds delai = 5000ms) {
        auto r = essai::requete(s.port(), "GET", "/api/vue", {}, {}, delai);
        return r ? json::parse(r->corps) : json();
    };
    // This first view gives the server a track and a favourites list to fall back on.
    json v = vue();
    ASSERT_EQ(v["morceau"]["lecteur"], "salon");
    // The late answer says paused where the first said playing, so the two can be told apart in
    // the view.
    ma.script("players/all", 200, json::array({lecteur("salon", "Salon", "paused")}).dump(), 1500ms);
    const auto reveils = s.reveils();
    // The 1 s limit is under the 1.5 s of the late answer: a view that waited for it would come
    // back null.
    v = vue(1000ms);
    ASSERT_FALSE(v.is_null()) << "the view waited for the music server";
    EXPECT_EQ(v["morceau"]["lecteur"], "salon");
    EXPECT_EQ(v["morceau"]["joue"], true) << "the last track known";
    EXPECT_EQ(v["musique_avis"], "ne répond pas");
    EXPECT_EQ(v["favoris"], json::parse(R"([{"uri":"a:1","nom":"Un","type":"albums"}])")) << "the last list read";
    EXPECT_FALSE(v.contains("musique_erreur"));
    // Two reads in all: that of the first view and the one still waiting.
    EXPECT_EQ(ma.nombre("players/all"), 2);
    ASSERT_TRUE(essai::attendre([&] { return s.reveils() > reveils; }, 5000ms)) << "woken by the late answer";
    // The fake now says playing again, so the paused state below can only come from the late
    // answer the server kept.
    ma.retirerScript("players/all");
    v = vue();
    EXPECT_EQ(v["morceau"]["joue"], false) << "the late answer itself";
    EXPECT_FALSE(v.contains("musique_avis"));
    EXPECT_EQ(ma.nombre("players/all"), 2) << "taken without a new read";
}

// A failing music server is read at most once a second, whatever the views,
// and the journal says why once, then that it answers again.
TEST_F(RouteMusique, AFailingServerIsReadAtMostOnceASecondAndToldOfOnce) {
    ma.script("players/all", 500, "Internal Server Error");
    ma.oublier();
    const auto debut = steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        json v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
        // The thirty views come faster than the server reads, and each still shows the error: the
        // last failure is repeated between two reads.
        ASSERT_EQ(v["musique_erreur"], "music assistant a répondu 500 Internal Server Error");
    }
    const auto secondes = duration_cast<seconds>(steady_clock::now() - debut).count();
    // One read at the start, one for each full second, and one for the fraction that duration_cast
    // cuts off. If the thirty views take 0.4 s, at most two reads are allowed.
    EXPECT_LE(ma.nombre("players/all"), 1 + secondes + 1);
    EXPECT_EQ(s.compterLignes("music assistant : music assistant a répondu 500 Internal Server Error"), 1u);
    ma.retirerScript("players/all");
    // This server runs on the real clock, so the test has to wait out the second during which the
    // failure is repeated.
    std::this_thread::sleep_for(1100ms);
    json v = json::parse(essai::requete(s.port(), "GET", "/api/vue")->corps);
    EXPECT_EQ(v["morceau"]["lecteur"], "salon");
    // Waits for the line instead of looking for it once, as it may be written a little after the
    // view is answered.
    EXPECT_TRUE(s.attendreLigne("music assistant : répond de nouveau, après"));
}

}  // namespace
