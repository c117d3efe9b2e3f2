/*
 * Looks up the fixed quantity tables: a linear search by exact word gives a pointer to the row or
 * null, and the table's words joined by ", " serve the refusal messages.
 */
#include "history/variables.h"

#include <QStringList>
#include <algorithm>

namespace {

template <typename Ligne, std::size_t N>
const Ligne *chercher(const std::array<Ligne, N> &table, const QString &mot)
{
    // The first row with the same word wins; the pointer points into the constexpr array itself
    // and so stays valid for the whole run.
    const auto ligne = std::find_if(table.begin(), table.end(), [&mot](const Ligne &l) { return l.mot == mot; });
    return ligne == table.end() ? nullptr : &*ligne;
}

template <typename Ligne, std::size_t N>
QString mots(const std::array<Ligne, N> &table)
{
    QStringList liste;
    for (const Ligne &ligne : table)
        liste.append(ligne.mot);
    // Gives the words in row order, for example "soc, tension, temperature, …" for batteries.
    return liste.join(QLatin1StringView(", "));
}

} // namespace

const VariableCircuit *variable_circuit(const QString &mot)
{
    return chercher(VARIABLES_CIRCUIT, mot);
}

const VariableBatterie *variable_batterie(const QString &mot)
{
    return chercher(VARIABLES_BATTERIE, mot);
}

QString mots_variables_circuit()
{
    return mots(VARIABLES_CIRCUIT);
}

QString mots_variables_batterie()
{
    return mots(VARIABLES_BATTERIE);
}
