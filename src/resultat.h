#pragma once

#include <QString>

#include <concepts>
#include <utility>
#include <variant>

// What a step gives back when it can fail: its value, or why it failed (the
// SQL module's text, a refusal message, or a finished answer). One shape for
// every such step, so a caller reads the failure the same way everywhere and
// no value is left half-set in an out-parameter.

// Why a step failed; `return Echec{texte};` builds a failed Resultat.
template <typename E>
struct Echec
{
    E raison;
};
template <typename E>
Echec(E) -> Echec<E>;

// A step that fails or succeeds without a value of its own.
using Rien = std::monostate;

template <typename T = Rien, typename E = QString>
class [[nodiscard]] Resultat
{
public:
    Resultat()
        requires std::same_as<T, Rien>
    {
    }
    Resultat(T valeur) : contenu(std::in_place_index<0>, std::move(valeur)) {}
    template <typename R>
        requires std::constructible_from<E, R &&>
    Resultat(Echec<R> &&echec) : contenu(std::in_place_index<1>, E(std::move(echec.raison)))
    {
    }

    bool reussi() const { return contenu.index() == 0; }
    explicit operator bool() const { return reussi(); }

    T &valeur() { return std::get<0>(contenu); }
    const T &valeur() const { return std::get<0>(contenu); }
    T &operator*() { return valeur(); }
    const T &operator*() const { return valeur(); }
    T *operator->() { return &valeur(); }
    const T *operator->() const { return &valeur(); }

    E &echec() { return std::get<1>(contenu); }
    const E &echec() const { return std::get<1>(contenu); }

private:
    std::variant<T, E> contenu;
};
