#pragma once

#include "db/changements.h"

#include <QStringList>
#include <algorithm>

// What a hub of changes told, in order, as words: "actif" and "inactif" for
// the follower's switches, "tout" for a change of everything, and the tables
// of one transaction, sorted and joined by commas ("TB_Familles,TB_Systeme").
// Must live as long as the hub.
class EcouteChangements
{
public:
    explicit EcouteChangements(Changements &changements)
    {
        changements.sur_etat([this](bool actif) {
            evenements.append(actif ? QStringLiteral("actif") : QStringLiteral("inactif"));
        });
        changements.sur_changement([this](const QSet<QString> &tables) {
            QStringList noms(tables.cbegin(), tables.cend());
            std::sort(noms.begin(), noms.end());
            evenements.append(noms.isEmpty() ? QStringLiteral("tout") : noms.join(QLatin1Char(',')));
        });
    }

    QStringList evenements;
};
