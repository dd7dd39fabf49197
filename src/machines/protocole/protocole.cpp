/*
 * Turns a stream of bytes into protocol messages and checks the keys and names that machines
 * declare. The reader asks the line cutter for a complete line, and only when there is none does
 * it read more bytes into the room the cutter offers, from a plain socket or from a Flux. The
 * cutter keeps one buffer with three positions, where debut_ <= examine_ <= fin_: start of the
 * current line, end of what was searched, end of what was received. The checks return the first
 * fault found, or nothing when all is well.
 */
#include "machines/protocole/protocole.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <fmt/format.h>

#include "machines/protocole/flux.hpp"
#include "plateforme/delai.hpp"
#include "plateforme/json/ecriture.hpp"
#include "plateforme/json/lecture.hpp"
#include "plateforme/texte.hpp"

namespace tabloire::protocole {

namespace asio = boost::asio;
using plateforme::Erreur;
using plateforme::guillemets;

plateforme::Resultat<Message> LireMessage(std::string_view ligne) {
    Message m;
    if (auto e = plateforme::json::decoder(ligne, m, plateforme::json::Suite::interdite))
        return Erreur("message illisible : " + e->message);
    return m;
}

// The newline is what ligne() cuts on at the other end; without it the peer would wait for more.
std::string ligneDe(const Message& m) {
    std::string ligne = plateforme::json::versJSON(m);
    ligne.push_back('\n');
    return ligne;
}

DecoupeurLignes::DecoupeurLignes() : tampon_(tailleInitiale) {}

// Returns a view into the buffer, valid only until place() or reduire() moves the bytes. With
// "ab\r\ncd" received, the first call returns "ab" and sets debut_ to 4; the second finds no
// newline in "cd" and returns nothing.
std::optional<std::string_view> DecoupeurLignes::ligne() {
    const char* base = tampon_.data();
    const void* nl = std::memchr(base + examine_, '\n', fin_ - examine_);
    if (!nl) {
        // Remembers that everything so far was searched, so a long line arriving in small pieces
        // is not scanned again from its start.
        examine_ = fin_;
        return std::nullopt;
    }
    std::size_t position = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    std::string_view l(base + debut_, position - debut_);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    debut_ = examine_ = position + 1;
    return l;
}

void DecoupeurLignes::reduire() {
    // After a large declaration, back to the ordinary size: two hundred
    // machines must not each keep the buffer of their biggest line.
    std::size_t reste = fin_ - debut_;
    // The buffer shrinks only if the bytes left fill at most half of the small one, which leaves
    // room to read without growing again at once.
    if (tampon_.size() <= tailleInitiale || reste > tailleInitiale / 2) return;
    std::vector<char> petit(tailleInitiale);
    std::memcpy(petit.data(), tampon_.data() + debut_, reste);
    tampon_ = std::move(petit);
    fin_ = reste;
    // Must come before debut_ is reset, since it is the shift just applied to the bytes.
    examine_ -= debut_;
    debut_ = 0;
}

// Gives the free end of the buffer and makes room only when there is none: first by reusing the
// space of consumed lines, then by doubling up to the maximum. A null pointer means that one
// unfinished line fills the largest buffer.
std::pair<char*, std::size_t> DecoupeurLignes::place() {
    if (fin_ == tampon_.size()) {
        if (debut_ > 0) {
            // Move the unfinished line to the front.
            std::memmove(tampon_.data(), tampon_.data() + debut_, fin_ - debut_);
            fin_ -= debut_;
            examine_ -= debut_;
            debut_ = 0;
        } else if (tampon_.size() < tailleMaximale) {
            tampon_.resize(std::min(tampon_.size() * 2, tailleMaximale));
        } else {
            return {nullptr, 0};  // a line longer than the limit
        }
    }
    return {tampon_.data() + fin_, tampon_.size() - fin_};
}

// `n` must not exceed the size place() last returned, and nothing else may touch the buffer
// between the two calls.
void DecoupeurLignes::recu(std::size_t n) { fin_ += n; }

// Returns a copy of the bytes left without a newline and marks them consumed, so they are given
// out once.
std::string DecoupeurLignes::reste() {
    std::string r(tampon_.data() + debut_, fin_ - debut_);
    debut_ = examine_ = fin_;
    return r;
}

Lecteur::Lecteur(asio::ip::tcp::socket& socket) : socket_(&socket), minuterie_(socket.get_executor()) {}
// Only the address is kept: the Flux must outlive the reader and must not be moved meanwhile.
Lecteur::Lecteur(Flux& flux) : flux_(&flux), minuterie_(flux.socket().get_executor()) {}

namespace {

Lecture decoder(std::string_view ligne) {
    Lecture l;
    auto m = LireMessage(ligne);
    if (!m) {
        l.genre = Lecture::Genre::illisible;
        l.erreur = m.erreur();
        return l;
    }
    l.message = std::move(*m);
    return l;
}

}  // namespace

// Lines already buffered are returned before the network is touched, so three lines received
// together serve three calls, whatever the deadline.
asio::awaitable<Lecture> Lecteur::Lire(std::chrono::steady_clock::time_point echeance) {
    decoupeur_.reduire();  // the line handed out last time is no longer used
    for (;;) {
        if (auto l = decoupeur_.ligne()) co_return decoder(*l);
        // A failure is final: once stored it is returned by every later call, without another
        // read.
        if (apres_) co_return *apres_;
        auto [donnees, taille] = decoupeur_.place();
        // Nothing is consumed here, so the oversized line is not skipped and the reader cannot
        // resume after it.
        if (!donnees) {
            Lecture l;
            l.genre = Lecture::Genre::tropLongue;
            l.erreur = ErrLigneTropLongue;
            co_return l;
        }
        plateforme::Course lu;
        if (flux_) {
            lu = co_await flux_->lire(minuterie_, echeance, asio::buffer(donnees, taille));
        } else {
            lu = co_await plateforme::avantEcheance(minuterie_, echeance,
                                                    socket_->async_read_some(asio::buffer(donnees, taille), asio::deferred));
        }
        // A read that completed alongside the deadline still delivers its bytes.
        decoupeur_.recu(lu.octets);
        // Bytes that arrive with a cancellation are kept and searched for a line first; if none is
        // complete, the next read meets the deadline.
        if (lu.octets > 0 && (!lu.erreur || lu.erreur == asio::error::operation_aborted)) continue;
        Lecture echec;
        // Tested before the error code, which after a missed deadline tells only of the cancelled
        // read.
        if (lu.delaiDepasse) {
            echec.genre = Lecture::Genre::delai;
            echec.erreur = Erreur("délai de lecture dépassé");
        } else if (lu.erreur == asio::error::eof) {
            echec.genre = Lecture::Genre::fin;
        } else {
            echec.genre = Lecture::Genre::reseau;
            echec.erreur = Erreur(lu.erreur.message());
        }
        // A last line may come without its newline before the peer closes. It is decoded and
        // returned now, and the stored failure is for the next call.
        std::string reste = decoupeur_.reste();
        if (!reste.empty()) {
            apres_ = echec;
            co_return decoder(reste);
        }
        apres_ = echec;
        co_return echec;
    }
}

// Compares the 8-byte PNG signature only; the image behind it is not decoded. The size test comes
// first, so a shorter content is never read past its end.
bool EstPNG(const plateforme::json::Octets& b) {
    static constexpr std::uint8_t entetePNG[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return b.size() >= 8 && std::equal(entetePNG, entetePNG + 8, b.begin());
}

namespace {

// Names and labels are limited in characters, the emoji in bytes and the delays in seconds.
constexpr std::size_t nomMaximum = 40;
constexpr std::size_t libelleMaximum = 40;
constexpr std::size_t emojiMaximum = 16;
constexpr std::int64_t delaiMinimum = 1;
constexpr std::int64_t delaiMaximum = 3600;

// ^[a-z0-9-]{1,32}$
bool idValide(std::string_view id) {
    // all_of is true for an empty range, so the empty id has to be refused here.
    if (id.empty() || id.size() > 32) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

plateforme::Echec VerifierNom(std::string_view nom) {
    // Blanks are stripped for this test only: a name made of spaces is refused, but spaces around
    // a real name still count towards its length.
    if (plateforme::sansBlancs(nom).empty()) return Erreur("nom de machine vide");
    if (nom.find_first_of("=;") != std::string_view::npos)
        return Erreur(fmt::format("nom de machine {} : ni « = » ni « ; »", guillemets(nom)));
    if (plateforme::nombreDeCaracteres(nom) > nomMaximum)
        return Erreur(fmt::format("nom de machine de plus de {} caractères", nomMaximum));
    return std::nullopt;
}

plateforme::Echec verifierTouche(const Touche& t) {
    if (!idValide(t.ID)) return Erreur(fmt::format("id {} : minuscules, chiffres et tirets, 1 à 32", guillemets(t.ID, 40)));
    if (t.Libelle.empty()) return Erreur("libellé vide");
    if (plateforme::nombreDeCaracteres(t.Libelle) > libelleMaximum)
        return Erreur(fmt::format("libellé de plus de {} caractères", libelleMaximum));
    // The genre keeps the text it was read from, so an unknown one can be quoted in the error.
    if (!t.Genre.valeur()) return Erreur(fmt::format("genre {} inconnu", guillemets(t.Genre.texte(), 40)));
    // The delay is checked for a commande only; for other genres its value is not looked at.
    if (t.Genre == GenreTouche::commande && (t.Delai < delaiMinimum || t.Delai > delaiMaximum))
        return Erreur(fmt::format("délai de {} s, de {} à {}", t.Delai, delaiMinimum, delaiMaximum));
    // 16 bytes hold four code points of four bytes each in UTF-8, so an emoji built from several
    // may exceed the limit.
    if (t.Icone.Emoji.size() > emojiMaximum) return Erreur(fmt::format("emoji de plus de {} octets", emojiMaximum));
    if (t.Icone.PNG.size() > pngMaximum) return Erreur(fmt::format("icône de plus de {} Kio", pngMaximum / 1024));
    // An empty PNG means no image and is accepted.
    if (!t.Icone.PNG.empty() && !EstPNG(t.Icone.PNG)) return Erreur("icône qui n'est pas un PNG");
    return std::nullopt;
}

// The count is checked first, which also bounds the pairwise search for duplicates below.
plateforme::Echec VerifierTouches(const std::vector<Touche>& touches) {
    if (touches.size() > touchesMaximum)
        return Erreur(fmt::format("{} touches, {} au plus", touches.size(), touchesMaximum));
    for (std::size_t i = 0; i < touches.size(); ++i) {
        if (auto faute = verifierTouche(touches[i])) return faute->envelopper(fmt::format("touche {} : ", i + 1));
        // Compares with earlier keys only, so the later of two equal ids is blamed: for ids a, b,
        // a the error names touche 3, counting from 1.
        for (std::size_t k = 0; k < i; ++k) {
            if (touches[k].ID == touches[i].ID)
                return Erreur(fmt::format("touche {} : id {} en double", i + 1, guillemets(touches[i].ID)));
        }
    }
    return std::nullopt;
}

}  // namespace tabloire::protocole
