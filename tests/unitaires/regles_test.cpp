// The registry's rules as conversations, without sockets or clocks: each step
// is one event at an instant, and what it must give back (the decisions, in
// order, as short texts), and sometimes the view it must leave.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "machines/regles.hpp"
#include "plateforme/texte.hpp"

namespace {

using namespace std::chrono_literals;
using tabloire::machines::Decisions;
using tabloire::machines::Etape;
using tabloire::machines::Lien;
using tabloire::machines::Regles;

// The starting instant is fixed, 20000 days counted in hours, so no result depends on when the
// tests run.
const tabloire::machines::Instant origine{std::chrono::hours(24 * 20000)};

// The conversation's memory: the instant, and the last press's number.
struct Fil {
    // The test loop alone moves this on; the steps read it and hand it to the registry.
    tabloire::machines::Instant t = origine;
    std::uint64_t dernier = 0;
};

// Turns one action into one line of text, so expected results can be written as plain strings and
// a failed comparison can be read directly. The numbers it keeps are those that tie actions
// together: the connection for sends and closes, the press for deadlines.
std::string decrire(const tabloire::machines::Action& action) {
    // std::visit needs a visitor that accepts every alternative of the variant, so a new kind of
    // action stops this from compiling until it is given a text here.
    struct {
        std::string operator()(const tabloire::machines::Envoyer& e) const {
            // Leaves out the line's last character, so that expected texts end at the closing
            // brace of the JSON. An empty line would stay empty: the count wraps to the largest
            // value and substr stops at the end of the string.
            std::string l = e.ligne.substr(0, e.ligne.size() - 1);
            // The two suffixes appear only when they apply. A press number of 0 means that the
            // line carries no press; any other number is the one later given to `transmis` when
            // the outcome of the write is known.
            return "envoyer " + std::to_string(e.lien) + " " + l + (e.vitale ? " vitale" : "") +
                   (e.appui ? " appui " + std::to_string(e.appui) : "");
        }
        std::string operator()(const tabloire::machines::Fermer& f) const { return "fermer " + std::to_string(f.lien); }
        std::string operator()(const tabloire::machines::Armer& a) const {
            // Gives the press, the step being waited on and the delay: "armer 1 depose 5s" is a
            // deadline of five seconds for press 1 at step depose. The `echeance` steps hand the
            // same number and step back to the registry.
            return "armer " + std::to_string(a.numero) + " " + std::string(tabloire::plateforme::texte(a.attendue)) + " " +
                   tabloire::plateforme::dureeCompacte(a.delai);
        }
        std::string operator()(const tabloire::machines::Annuler& a) const { return "annuler " + std::to_string(a.numero); }
        std::string operator()(const tabloire::machines::Rappeler& r) const {
            return "rappeler " + tabloire::plateforme::dureeCompacte(r.delai);
        }
        std::string operator()(const tabloire::machines::Noter& n) const {
            return "noter " + n.texte + (n.sourdine.empty() ? "" : " [" + n.sourdine + "]");
        }
    } texte;
    return std::visit(texte, action);
}

// Flattens a whole result into one list: the actions in the order they were decided, then the
// flags, in a fixed order. A flag adds text only when it is set, so an empty list means that the
// event asked for nothing and changed nothing.
std::vector<std::string> decrire(const Decisions& d) {
    std::vector<std::string> v;
    for (const auto& a : d.actions) v.push_back(decrire(a));
    // A change caused by a refusal has its own text, so a test that expects a plain "change" fails
    // if the registry marks it as a refusal, and the other way round.
    if (d.change) v.push_back(d.parRefus ? "change par refus" : "change");
    if (d.coupee) v.push_back("coupee");
    return v;
}

// Machine "atelier" as the view shows it: reachable or not, its refusal, each
// key's step and detail.
std::string resumer(const Regles& r, tabloire::machines::Instant t) {
    // The view is asked for at a given instant because it depends on time: the result of an ended
    // press leaves it after a while without any further event.
    for (const auto& m : r.vue(t)) {
        if (m.Nom != "atelier") continue;
        std::string s = m.Joignable ? "joignable" : "injoignable";
        if (!m.Refus.empty()) s += " refus=" + m.Refus;
        // The list of keys is optional; without a value it counts as empty and the text ends after
        // the refusal. value_or returns its own copy, which the loop keeps alive until it ends.
        for (const auto& k : m.Touches.value_or(std::vector<tabloire::machines::Touche>{})) {
            // A key with no step to show reads "-". With a step and a detail it reads, for
            // example, "a:fait(ok)", and the detail's brackets are left out when there is none.
            s += " " + k.ID + ":" + (k.Retour.empty() ? "-" : k.Retour);
            if (!k.RetourDetail.empty()) s += "(" + k.RetourDetail + ")";
        }
        return s;
    }
    // Distinct from "injoignable": here the view does not list the machine at all. UnknownMachine
    // expects this text although "atelier" is configured, because nothing has yet come in its
    // name, whereas a bad token for it makes it appear as unreachable with its refusal.
    return "absente";
}

// Reads the line with the protocol's own parser, so the registry gets the kind of message a
// connection would give it. A line that cannot be read marks the test as failed and goes on with
// an empty message: an ASSERT cannot be used in a function that returns a value.
tabloire::protocole::Message lire(const std::string& ligne) {
    auto m = tabloire::protocole::LireMessage(ligne);
    if (!m) {
        ADD_FAILURE() << m.erreur().texte();
    }
    return m ? *m : tabloire::protocole::Message{};
}

struct Pas {
    // Stored as a function and called later by the test loop, since the table of conversations is
    // built before the registry it will act on exists.
    std::function<Decisions(Regles&, Fil&)> evenement;
    std::vector<std::string> attendu;
    // The default lets a step be written with only its event and its expected decisions.
    std::string vue = {};          // empty: not checked
    std::chrono::seconds apres{0};  // the instant moves on this much first
};

// Every greeting comes from this peer.
const std::string pair = "192.0.2.7";

// The greeting is put together by plain concatenation, with no escaping, so the name and the token
// must not hold quotes or backslashes.
Pas bonjour(Lien l, std::string nom, std::string jeton, std::vector<std::string> attendu, std::string vue = {}) {
    std::string ligne = R"({"type":"bonjour","protocole":1,"machine":")" + nom + R"(","jeton":")" + jeton + "\"}";
    // The captures are copies because the step runs long after these parameters are gone. The line
    // is parsed inside the step, not here, so a parse failure is reported while a test is running
    // and against the right one.
    return {[=](Regles& r, Fil& f) { return r.saluer(l, lire(ligne), f.t, pair); }, std::move(attendu), std::move(vue)};
}
// Makes the same call as `bonjour` but takes the whole line, for first messages that announce
// another protocol or are not greetings at all.
Pas premier(Lien l, std::string ligne, std::vector<std::string> attendu, std::string vue = {}) {
    return {[=](Regles& r, Fil& f) { return r.saluer(l, lire(ligne), f.t, pair); }, std::move(attendu), std::move(vue)};
}
// A line received on a connection after its first message. With `apres` it comes later than the
// previous step: in PressTakenThenDone the machine takes the press 1 s after it was sent and
// reports its end 3 s after that.
Pas recu(Lien l, std::string ligne, std::vector<std::string> attendu, std::string vue = {},
         std::chrono::seconds apres = 0s) {
    return {[=](Regles& r, Fil& f) { return r.recevoir(l, lire(ligne), f.t); }, std::move(attendu), std::move(vue),
            apres};
}
// An unreadable line never becomes a message, so the registry gets only the reason. It must answer
// with a refusal and "coupee", but no "fermer": the connection's end is a separate event, given by
// `fin`, and that is when the machine becomes unreachable.
Pas illisible(Lien l, std::string raison, std::vector<std::string> attendu, std::string vue = {}) {
    return {[=](Regles& r, Fil& f) { return r.couper(l, raison, f.t); }, std::move(attendu), std::move(vue)};
}
// The end of a connection, with the reason that goes into the log line. Once another connection
// has replaced this one, its end must give nothing, or the machine would be shown as unreachable
// while its new connection is up.
Pas fin(Lien l, std::string raison, std::vector<std::string> attendu, std::string vue = {}) {
    return {[=](Regles& r, Fil& f) { return r.finir(l, raison, f.t); }, std::move(attendu), std::move(vue)};
}
// A press; "numero N" or the error's text comes first in what it gives.
Pas appui(std::string nom, std::string id, std::vector<std::string> attendu, std::string vue = {}) {
    // Both outcomes of a press go into the same list of texts as its decisions, so one comparison
    // checks the number or the error along with what the registry asked for.
    return {[=](Regles& r, Fil& f) {
                auto depot = r.appuyer(nom, id, f.t);
                Decisions d = std::move(depot.decisions);
                // Only `decisions` was moved from, so `numero` can still be read here, for its
                // value or its error.
                std::string tete = depot.numero ? "numero " + std::to_string(*depot.numero)
                                                : "erreur " + depot.numero.erreur().texte();
                if (depot.numero) f.dernier = *depot.numero;
                // This line is made up by the test, not asked for by the registry. It goes in
                // front as a Noter, which is why expected lists for a press begin with "noter
                // numero 1" or "noter erreur ...".
                d.actions.insert(d.actions.begin(), tabloire::machines::Noter{tete, {}});
                return d;
            },
            std::move(attendu), std::move(vue)};
}
// Tells the registry how the write of press n ended. Success starts the wait for the machine's
// answer, "armer 1 depose 5s"; failure ends the press as sans-nouvelles with the detail "non
// transmis". If the machine has already taken the press, neither outcome changes anything, as
// TakenBeforeItsWriteEnded checks.
Pas transmis(std::uint64_t n, bool echoue, std::vector<std::string> attendu, std::string vue = {}) {
    return {[=](Regles& r, Fil& f) {
                // An Echec without a value means that the write succeeded. The error's own text,
                // "rompue", appears in no expected result: the view shows "non transmis" instead.
                return r.transmis(n, echoue ? tabloire::plateforme::Echec(tabloire::plateforme::Erreur("rompue")) : std::nullopt,
                                  f.t);
            },
            std::move(attendu), std::move(vue)};
}
// Fires a deadline by hand, since no timer runs. Both the number and the step must match the press
// as it stands: a depose deadline that comes after the press was taken is ignored, and so is one
// for a press that another has replaced.
Pas echeance(std::uint64_t n, Etape e, std::chrono::seconds apres, std::vector<std::string> attendu,
             std::string vue = {}) {
    return {[=](Regles& r, Fil& f) { return r.echeance(n, e, f.t); }, std::move(attendu), std::move(vue), apres};
}
// Only the view, some time later.
Pas plusTard(std::chrono::seconds apres, std::string vue) {
    // Applies no event and expects no decision; only the instant moves. This is how the end of a
    // result is checked: "rappeler 2s" is given when a press is done, and 2 s later the key reads
    // "-" again.
    return {[](Regles&, Fil&) { return Decisions{}; }, {}, std::move(vue), apres};
}

// Written for connection 1 only; a greeting on another connection spells out its own text.
const std::string bienvenue = R"(envoyer 1 {"type":"bienvenue","protocole":1} vitale)";
// The delay of 30 on c sets how long a taken press may last: CommandKeyWaitsItsDelayAndMargin
// expects 35 s, the key's 30 plus a margin of 5. Key a declares no delay and gets 15 s.
const std::string deuxTouches =
    R"({"type":"touches","touches":[{"id":"a","libelle":"A","genre":"application"},)"
    R"({"id":"c","libelle":"C","genre":"commande","delai":30}]})";

// A named series of steps on one registry. Their order matters, since each one starts from the
// state left by those before it.
struct Conversation {
    const char* nom;
    std::vector<Pas> pas;
};

// GoogleTest prints the parameter with this; without it, a failure would show the raw bytes of the
// structure.
std::ostream& operator<<(std::ostream& os, const Conversation& c) { return os << c.nom; }

class Conversations : public testing::TestWithParam<Conversation> {};

TEST_P(Conversations, GiveTheirDecisions) {
    // Each conversation gets its own registry, so press numbers start again at 1 and nothing
    // passes from one case to another. "forge" is configured but never connects: a press on it is
    // refused for its unknown key, not for being unreachable.
    Regles r({{"atelier", "secret"}, {"forge", "braise"}}, tabloire::machines::DureesParDefaut);
    Fil f;
    int i = 0;
    for (const Pas& p : GetParam().pas) {
        ++i;
        // Time moves before the event, so the event and the view read after it share one instant.
        f.t += p.apres;
        // A mismatch does not stop the conversation. Later steps may then fail as a result, so the
        // lowest step number is the one to look at first.
        EXPECT_EQ(decrire(p.evenement(r, f)), p.attendu) << "pas " << i;
        if (!p.vue.empty()) {
            EXPECT_EQ(resumer(r, f.t), p.vue) << "pas " << i;
        }
        // Asked after each step, even where no view is checked, so a broken internal state is
        // reported at the step that caused it and not at a later one where it first shows.
        if (auto e = r.incoherence()) {
            ADD_FAILURE() << "pas " << i << " : " << e->texte();
        }
    }
}

// The admitted connection 1 of "atelier" with keys a (application) and c
// (commande, 30 s), then `suite`.
Conversation avecTouches(const char* nom, std::vector<Pas> suite) {
    // These two steps come first in the count, so the first step of `suite` is reported as "pas
    // 3".
    std::vector<Pas> pas{bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                         recu(1, deuxTouches, {"change"}, "joignable a:- c:-")};
    pas.insert(pas.end(), suite.begin(), suite.end());
    return {nom, std::move(pas)};
}

// The number appears twice: in the JSON, for the machine to quote in its reports, and on the
// action, to match the end of the write. It is 1 only for the first press of a conversation.
const std::string appuiA1 = R"(envoyer 1 {"type":"appui","numero":1,"touche":"a"} appui 1)";

// In PressTakenThenDone, the end of the write arms 5 s; "pris" withdraws that and arms 15 s; a
// second "pris" arms nothing, so a machine cannot extend its wait by repeating itself; "fait"
// withdraws the 15 s and asks for a recall in 2 s, when the result leaves the view. Failed or
// silent presses stay 6 s. Order within a list counts too: a replaced press is withdrawn before
// the new one is sent, and an old connection is closed before the new one is welcomed. Each nom
// becomes a test name, so it must be unique.
INSTANTIATE_TEST_SUITE_P(
    Regles, Conversations,
    testing::Values(
        Conversation{"Welcome", {bonjour(1, "atelier", "secret", {bienvenue, "change"}, "joignable")}},
        Conversation{"UnknownMachine",
                     {bonjour(1, "inconnue", "secret",
                              {R"(noter machines : "inconnue" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 1 {"type":"refus","raison":"jeton refusé"})", "fermer 1"},
                              "absente")}},
        Conversation{"BadToken",
                     {bonjour(1, "atelier", "faux",
                              {R"(noter machines : "atelier" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 1 {"type":"refus","raison":"jeton refusé"})", "fermer 1", "change par refus"},
                              "injoignable refus=jeton refusé"),
                      bonjour(2, "atelier", "secret",
                              {R"(envoyer 2 {"type":"bienvenue","protocole":1} vitale)", "change"}, "joignable")}},
        // The same refusal again shows nothing new: the pages are not woken.
        // Another refusal is a change, and each line is one its peer can
        // repeat at will: limited under its kind, whatever its details.
        Conversation{"RepeatedRefusalsChangeNothingNew",
                     {bonjour(1, "atelier", "faux",
                              {R"(noter machines : "atelier" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 1 {"type":"refus","raison":"jeton refusé"})", "fermer 1", "change par refus"}),
                      bonjour(2, "atelier", "autre",
                              {R"(noter machines : "atelier" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 2 {"type":"refus","raison":"jeton refusé"})", "fermer 2"},
                              "injoignable refus=jeton refusé"),
                      premier(3, R"({"type":"bonjour","protocole":7,"machine":"atelier","jeton":"secret"})",
                              {R"(noter machines : "atelier" refusée : protocole 7, l'écran parle le 1 [192.0.2.7 protocole])",
                               R"(envoyer 3 {"type":"refus","raison":"protocole 7, l'écran parle le 1"})", "fermer 3",
                               "change par refus"},
                              "injoignable refus=protocole 7, l'écran parle le 1"),
                      bonjour(4, "inconnue", "x",
                              {R"(noter machines : "inconnue" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 4 {"type":"refus","raison":"jeton refusé"})", "fermer 4"}),
                      bonjour(5, "atelier", "faux",
                              {R"(noter machines : "atelier" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 5 {"type":"refus","raison":"jeton refusé"})", "fermer 5", "change par refus"},
                              "injoignable refus=jeton refusé")}},
        Conversation{"OtherProtocol",
                     {premier(1, R"({"type":"bonjour","protocole":2,"machine":"atelier","jeton":"secret"})",
                              {R"(noter machines : "atelier" refusée : protocole 2, l'écran parle le 1 [192.0.2.7 protocole])",
                               R"(envoyer 1 {"type":"refus","raison":"protocole 2, l'écran parle le 1"})",
                               "fermer 1", "change par refus"})}},
        Conversation{"FirstMessageNotAGreeting",
                     {premier(1, R"({"type":"battement"})",
                              {R"(noter machines : "" refusée : le premier message doit être bonjour [192.0.2.7 bonjour])",
                               R"(envoyer 1 {"type":"refus","raison":"le premier message doit être bonjour"})",
                               "fermer 1"})}},
        Conversation{"BadTokenWhileConnectedIsOnlyLogged",
                     {bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                      bonjour(2, "atelier", "faux",
                              {R"(noter machines : "atelier" refusée : jeton refusé [192.0.2.7 jeton])",
                               R"(envoyer 2 {"type":"refus","raison":"jeton refusé"})", "fermer 2"},
                              "joignable")}},
        Conversation{"SecondConnectionReplacesTheFirst",
                     {bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                      bonjour(2, "atelier", "secret",
                              {"fermer 1", R"(envoyer 2 {"type":"bienvenue","protocole":1} vitale)", "change"}),
                      // The replaced connection's messages and end change nothing.
                      recu(1, deuxTouches, {}, "joignable"),
                      fin(1, "connexion fermée par la machine", {}, "joignable"),
                      recu(2, deuxTouches, {"change"}, "joignable a:- c:-")}},
        Conversation{"KeysDeclaredThenLost",
                     {bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                      recu(1, deuxTouches, {"change"}, "joignable a:- c:-"),
                      fin(1, "rien reçu en 45s",
                          {"fermer 1", R"(noter machines : "atelier" déconnectée : rien reçu en 45s)", "change"},
                          "injoignable a:- c:-")}},
        Conversation{"InvalidKeysCut",
                     {bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                      recu(1, R"({"type":"touches","touches":[{"id":"a","libelle":"A","genre":"application"},{"id":"a","libelle":"B","genre":"application"}]})",
                           {R"(envoyer 1 {"type":"refus","raison":"touche 2 : id \"a\" en double"})",
                            R"(noter machines : "atelier" coupée : touche 2 : id "a" en double)", "coupee"},
                           R"(joignable refus=touche 2 : id "a" en double)"),
                      fin(1, "coupée", {"fermer 1", R"(noter machines : "atelier" déconnectée : coupée)", "change"},
                          R"(injoignable refus=touche 2 : id "a" en double)")}},
        Conversation{"UnreadableLineCut",
                     {bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                      illisible(1, "ligne trop longue",
                                {R"(envoyer 1 {"type":"refus","raison":"ligne trop longue"})",
                                 R"(noter machines : "atelier" coupée : ligne trop longue)", "coupee"})}},
        Conversation{"UnknownTypeLogged",
                     {bonjour(1, "atelier", "secret", {bienvenue, "change"}),
                      recu(1, R"({"type":"appui","numero":1})",
                           {R"(noter machines : "atelier" : type "appui" ignoré)"}),
                      recu(1, R"({"type":"quoi"})", {R"(noter machines : "atelier" : type "quoi" ignoré)"}),
                      recu(1, R"({"type":"battement"})", {})}},
        avecTouches("StateOfADeclaredKeyOnly",
                    {recu(1, R"({"type":"etat","id":"a","ouverte":true})", {"change"}),
                     recu(1, R"({"type":"etat","id":"z","ouverte":true})", {})}),
        avecTouches("PressTakenThenDone",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}, "joignable a:depose c:-"),
                     transmis(1, false, {"armer 1 depose 5s"}),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"pris"})", {"annuler 1", "armer 1 pris 15s", "change"},
                          "joignable a:pris c:-", 1s),
                     // Taken again: the first deadline stays.
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"pris"})", {"change"}),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"fait","detail":"ok"})",
                          {"annuler 1", "rappeler 2s", "change"}, "joignable a:fait(ok) c:-", 3s),
                     // An ended press never changes again.
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"echoue"})", {}),
                     echeance(1, Etape::pris, 0s, {}), plusTard(2s, "joignable a:- c:-")}),
        avecTouches("CommandKeyWaitsItsDelayAndMargin",
                    {appui("atelier", "c", {"noter numero 1", R"(envoyer 1 {"type":"appui","numero":1,"touche":"c"} appui 1)",
                                            "change"}),
                     transmis(1, false, {"armer 1 depose 5s"}),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"pris"})", {"annuler 1", "armer 1 pris 35s",
                                                                                      "change"}),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"echoue","detail":"code 2"})",
                          {"annuler 1", "rappeler 6s", "change"}, "joignable a:- c:echoue(code 2)")}),
        avecTouches("PressWithoutNews",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}), transmis(1, false, {"armer 1 depose 5s"}),
                     echeance(1, Etape::depose, 5s, {"rappeler 6s", "change"}, "joignable a:sans-nouvelles c:-"),
                     // Late reports of the ended press change nothing.
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"fait"})", {}),
                     plusTard(6s, "joignable a:- c:-")}),
        avecTouches("TakenPressWithoutNews",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}), transmis(1, false, {"armer 1 depose 5s"}),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"pris"})", {"annuler 1", "armer 1 pris 15s",
                                                                                      "change"}),
                     // The first deadline, withdrawn too late, changes nothing.
                     echeance(1, Etape::depose, 5s, {}, "joignable a:pris c:-"),
                     echeance(1, Etape::pris, 10s, {"rappeler 6s", "change"}, "joignable a:sans-nouvelles c:-")}),
        // The machine may answer before the write is known to have ended.
        avecTouches("TakenBeforeItsWriteEnded",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"pris"})", {"armer 1 pris 15s", "change"}),
                     transmis(1, false, {}, "joignable a:pris c:-"), transmis(1, true, {}, "joignable a:pris c:-")}),
        avecTouches("PressNotSent",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}),
                     transmis(1, true, {"rappeler 6s", "change"}, "joignable a:sans-nouvelles(non transmis) c:-")}),
        avecTouches("ReportForAnUnknownOrOtherPress",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}), transmis(1, false, {"armer 1 depose 5s"}),
                     recu(1, R"({"type":"compte_rendu","numero":7,"issue":"fait"})", {}, "joignable a:depose c:-"),
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"plus-tard"})",
                          {R"(noter machines : "atelier" : compte rendu 1 d'issue "plus-tard" inconnue)"},
                          "joignable a:depose c:-")}),
        avecTouches("SecondPressReplacesTheFirst",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}), transmis(1, false, {"armer 1 depose 5s"}),
                     appui("atelier", "a",
                           {"noter numero 2", "annuler 1", R"(envoyer 1 {"type":"appui","numero":2,"touche":"a"} appui 2)",
                            "change"}),
                     // The first press's report and deadline go nowhere.
                     recu(1, R"({"type":"compte_rendu","numero":1,"issue":"fait"})", {}),
                     echeance(1, Etape::depose, 5s, {}, "joignable a:depose c:-")}),
        avecTouches("ConnectionLostMidPress",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}), transmis(1, false, {"armer 1 depose 5s"}),
                     fin(1, "connexion fermée par la machine",
                         {"fermer 1", "annuler 1",
                          R"(noter machines : "atelier" déconnectée : connexion fermée par la machine)", "change"},
                         "injoignable a:sans-nouvelles(machine injoignable) c:-"),
                     appui("atelier", "a", {"noter erreur machine injoignable : atelier"})}),
        avecTouches("KeyWithdrawnMidPress",
                    {appui("atelier", "a", {"noter numero 1", appuiA1, "change"}), transmis(1, false, {"armer 1 depose 5s"}),
                     recu(1, R"({"type":"touches","touches":[{"id":"c","libelle":"C","genre":"commande","delai":10}]})",
                          {"annuler 1", "change"}, "joignable c:-"),
                     transmis(1, false, {})}),
        avecTouches("PressOnAnUnknownKey",
                    {appui("atelier", "z", {"noter erreur touche inconnue : atelier / z"}),
                     appui("forge", "a", {"noter erreur touche inconnue : forge / a"})})),
    [](const testing::TestParamInfo<Conversation>& i) { return std::string(i.param.nom); });

}  // namespace
