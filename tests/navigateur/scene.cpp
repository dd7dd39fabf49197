// The real server over our fakes, for the page's tests in the browser: a music
// server of our own with no speakers and two favourite albums
// (library://album/0 and 1), a weather service (Brussels, by day),
// and three declared machines (atelier, garage, cave) that the test brings up and speaks for, through this
// process's standard input.
//
//   essai_scene   prints "pret {"adresse":"http://127.0.0.1:<port>/","ma":"<base>"}"
//                 once both listen, then answers every line of its input (a
//                 JSON object with "op") with one JSON line, {"ok":true, …} or
//                 {"ok":false,"erreur":"…"}, until its input closes.
//
//   {"op":"lecteurs","liste":[…]}                 the speakers, as players/all lists them
//   {"op":"file","id":"…","file":{…}}             a speaker's queue
//   {"op":"bibliotheque","type":"albums","items":[…]}
//   {"op":"script","commande":"…","statut":502,"corps":"…","delai_ms":0}
//   {"op":"retirerScript","commande":"…"}
//   {"op":"requetes"}                             → "requetes":[{"commande":…,"args":…|null}, …]
//   {"op":"oublier"}
//   {"op":"brancher","nom":"atelier","touches":[…]}   a key's "png_graine": n becomes a PNG icon
//   {"op":"envoyer","nom":"…","message":{…}}
//   {"op":"couper","nom":"…"}
//   {"op":"messages","nom":"…","delai_ms":300}   → "messages":[…], heartbeats left out
//
// With TABLOIRE_SCENE_MUSIQUE set, the server reaches the music server at that
// address instead (a test's relay in front of the fake, which passes the rest on).
//
// Blank lines are skipped. Stdout carries nothing else: the server's log
// lines go to stderr after each answer.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fausse_meteo.hpp"
#include "faux_ma.hpp"
#include "machine_essai.hpp"
#include "serveur_essai.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const tabloire::machines::Jetons jetons{{"atelier", "a"}, {"garage", "g"}, {"cave", "c"}};

// The short registry timings, but our machines never send a heartbeat (a
// silence of 10 s would cut them in the middle of a test) and a test answers a
// press at its own pace.
tabloire::machines::Durees durees() {
    tabloire::machines::Durees d = essai::dureesCourtes();
    d.Battement = 1h;
    d.Silence = 1h;
    d.Pris = 5s;
    d.Application = 5s;
    return d;
}

// Invalid UTF-8 from the screen or a test must not end the process.
void ecrireLigne(const json& j) {
    std::string l = j.dump(-1, ' ', false, json::error_handler_t::replace);
    l += '\n';
    std::fputs(l.c_str(), stdout);
    std::fflush(stdout);
}

template <class T>
T membre(const json& c, const char* nom) {
    auto it = c.find(nom);
    if (it == c.end()) throw std::runtime_error(std::string("« ") + nom + " » manque");
    return it->get<T>();  // of another type: json's own error says so
}

template <class T>
T membre(const json& c, const char* nom, T defaut) {
    return c.contains(nom) ? membre<T>(c, nom) : defaut;
}

std::chrono::milliseconds millisecondes(const json& c, const char* nom, int defaut) {
    return std::chrono::milliseconds(membre<int>(c, nom, defaut));
}

struct Scene {
    essai::FauxMA ma;
    essai::FausseMeteo meteo;
    essai::ServeurEssai serveur;
    std::map<std::string, std::unique_ptr<essai::MachineEssai>> machines;  // before the server goes
    std::size_t relayees = 0;

    Scene() {
        ma.enveloppe(false);
        // Set before the start: the server keeps the favourites it read for a minute.
        ma.bibliotheque("albums", json::array({{{"uri", "library://album/0"}, {"name", "Kind of Blue"}},
                                               {{"uri", "library://album/1"}, {"name", "Blue Train"}}}));
        // A relay of the test's own may stand in front of the fake, at the music server's address.
        const char* devant = std::getenv("TABLOIRE_SCENE_MUSIQUE");
        serveur.parametres.configuration.musicAssistant = devant != nullptr && *devant != '\0' ? devant : ma.base();
        serveur.parametres.configuration.musicJeton = "jeton-essai";
        meteo.lieux(json::array({{{"name", "Bruxelles"}, {"latitude", 50.85}, {"longitude", 4.35}}}));
        meteo.prevision(essai::prevision(7, 2, 1));
        serveur.parametres.configuration.meteo = "Bruxelles";
        serveur.parametres.configuration.meteoPrevisions = meteo.base();
        serveur.parametres.configuration.meteoGeocodage = meteo.base();
        serveur.brancherMachines(jetons, durees());
        serveur.demarrer();
    }

    json adresses() const {
        return {{"adresse", "http://127.0.0.1:" + std::to_string(serveur.port()) + "/"}, {"ma", ma.base()}};
    }

    void relayerJournal() {
        auto lignes = serveur.lignes();
        for (; relayees < lignes.size(); ++relayees) std::fprintf(stderr, "%s\n", lignes[relayees].c_str());
        std::fflush(stderr);
    }

    essai::MachineEssai& machine(const std::string& nom) {
        auto it = machines.find(nom);
        if (it == machines.end()) throw std::runtime_error(nom + " n'est pas branchée");
        return *it->second;
    }

    json brancher(const json& c) {
        auto nom = membre<std::string>(c, "nom");
        json touches = membre<json>(c, "touches");
        if (!touches.is_array()) throw std::runtime_error("« touches » n'est pas une liste");
        for (auto& t : touches) {
            if (!t.is_object() || !t.contains("png_graine")) continue;
            int graine = t["png_graine"].get<int>();
            t.erase("png_graine");
            t["icone"] = {{"png", essai::pngBase64(graine)}};
        }
        machines.erase(nom);
        auto m = std::make_unique<essai::MachineEssai>(serveur.portMachines());
        if (!m->connectee()) throw std::runtime_error("port des machines injoignable");
        // An undeclared name goes with no token: the screen's own refusal is the answer.
        auto jeton = jetons.find(nom);
        auto b = m->bonjour(nom, jeton == jetons.end() ? std::string() : jeton->second);
        if (!b) throw std::runtime_error("pas de réponse au bonjour");
        if (!b->is_object() || b->value("type", "") != "bienvenue")
            throw std::runtime_error("réponse au bonjour : " + b->dump(-1, ' ', false, json::error_handler_t::replace));
        if (!m->envoyer(json{{"type", "touches"}, {"touches", touches}}))
            throw std::runtime_error("touches non envoyées");
        machines[nom] = std::move(m);
        return {{"ok", true}};
    }

    json messages(const json& c) {
        auto& m = machine(membre<std::string>(c, "nom"));
        const auto limite = std::chrono::steady_clock::now() + millisecondes(c, "delai_ms", 300);
        json recus = json::array();
        for (;;) {
            auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
            if (reste.count() <= 0) break;
            auto l = m.ligne(reste);
            if (!l) break;  // the delay passed, or the screen closed the connection
            json message = json::parse(*l, nullptr, false);
            if (message.is_discarded()) {
                recus.push_back(*l);  // as it came, for the test to see
            } else if (!message.is_object() || message.value("type", "") != "battement") {
                recus.push_back(std::move(message));
            }
        }
        return {{"ok", true}, {"messages", std::move(recus)}};
    }

    json executer(const json& c) {
        if (!c.is_object()) throw std::runtime_error("pas un objet JSON");
        auto op = membre<std::string>(c, "op");
        if (op == "lecteurs") {
            ma.lecteurs(membre<json>(c, "liste"));
        } else if (op == "file") {
            ma.file(membre<std::string>(c, "id"), membre<json>(c, "file"));
        } else if (op == "bibliotheque") {
            ma.bibliotheque(membre<std::string>(c, "type"), membre<json>(c, "items"));
        } else if (op == "script") {
            json corps = membre<json>(c, "corps", json(""));
            ma.script(membre<std::string>(c, "commande"), membre<int>(c, "statut"),
                      corps.is_string() ? corps.get<std::string>() : corps.dump(), millisecondes(c, "delai_ms", 0));
        } else if (op == "retirerScript") {
            ma.retirerScript(membre<std::string>(c, "commande"));
        } else if (op == "requetes") {
            json liste = json::array();
            for (const auto& r : ma.requetes()) {
                liste.push_back({{"commande", r.commande}, {"args", r.args ? *r.args : json(nullptr)}});
            }
            return {{"ok", true}, {"requetes", std::move(liste)}};
        } else if (op == "oublier") {
            ma.oublier();
        } else if (op == "brancher") {
            return brancher(c);
        } else if (op == "envoyer") {
            auto& m = machine(membre<std::string>(c, "nom"));
            if (!m.envoyer(membre<json>(c, "message"))) throw std::runtime_error("ligne non envoyée");
        } else if (op == "couper") {
            auto nom = membre<std::string>(c, "nom");
            machine(nom).fermer();
            machines.erase(nom);
        } else if (op == "messages") {
            return messages(c);
        } else {
            throw std::runtime_error("op inconnue : " + op);
        }
        return {{"ok", true}};
    }
};

}  // namespace

int main() {
    std::unique_ptr<Scene> scene;
    try {
        scene = std::make_unique<Scene>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "essai_scene : %s\n", e.what());
        return 1;
    }
    std::fputs(("pret " + scene->adresses().dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
    scene->relayerJournal();

    std::string ligne;
    while (std::getline(std::cin, ligne)) {
        if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
        if (ligne.find_first_not_of(" \t") == std::string::npos) continue;
        json reponse;
        try {
            json commande = json::parse(ligne, nullptr, false);
            if (commande.is_discarded()) throw std::runtime_error("ligne illisible");
            reponse = scene->executer(commande);
        } catch (const std::exception& e) {
            reponse = {{"ok", false}, {"erreur", e.what()}};
        }
        ecrireLigne(reponse);
        scene->relayerJournal();
    }

    scene->machines.clear();
    scene->relayerJournal();
    scene.reset();
    return 0;
}
