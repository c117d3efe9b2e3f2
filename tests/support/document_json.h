#pragma once

// One document written at once as a QJsonObject and through an EcrivainJson,
// for comparing the writer with QJsonDocument: members in the order drawn
// (the writer must sort them), unique keys per object among a few characters
// that sort in telling ways, nested objects and arrays. Shared by tst_json
// (seeded draws) and the writer's fuzz harness (draws read from the input).
//
// `Tirage` gives: `unsigned choix(unsigned n)` in [0, n), `qint64 entier()`,
// `double reel()`, `char16_t unite()`.
#include "web/json.h"

#include <QJsonArray>
#include <QJsonObject>
#include <deque>
#include <set>

template <typename Tirage>
class DocumentJson
{
public:
    explicit DocumentJson(Tirage &tirage) : tirage(tirage) {}

    // The top-level object: what QJsonDocument is given, and the writer's bytes.
    std::pair<QJsonObject, QByteArray> construire()
    {
        EcrivainJson json;
        const QJsonObject objet = membres(json, 0);
        return {objet, json.terminer()};
    }

private:
    QJsonObject membres(EcrivainJson &json, int profondeur)
    {
        QJsonObject objet;
        std::set<QByteArray> deja;
        const unsigned nombre = tirage.choix(6);
        for (unsigned i = 0; i < nombre; ++i) {
            QByteArray cle;
            const unsigned longueur = 1 + tirage.choix(4);
            for (unsigned j = 0; j < longueur; ++j)
                cle.append("ab_zA0"[tirage.choix(6)]);
            if (!deja.insert(cle).second)
                continue;
            // The writer keeps its keys by reference until the object closes.
            const QByteArray &gardee = cles.emplace_back(cle);
            json.cle(std::string_view(gardee.constData(), size_t(gardee.size())));
            objet.insert(QString::fromLatin1(cle), valeur(json, profondeur + 1));
        }
        return objet;
    }

    QJsonValue valeur(EcrivainJson &json, int profondeur)
    {
        switch (tirage.choix(profondeur > 4 ? 5 : 7)) {
        case 0: {
            const qint64 entier = tirage.entier();
            json.valeur(entier);
            return QJsonValue(entier);
        }
        case 1: {
            const double reel = tirage.reel();
            json.valeur(reel);
            return QJsonValue(reel);
        }
        case 2: {
            const bool booleen = tirage.choix(2) == 1;
            json.valeur(booleen);
            return QJsonValue(booleen);
        }
        case 3:
            json.valeur(nullptr);
            return QJsonValue(QJsonValue::Null);
        case 4: {
            QString texte;
            const unsigned longueur = tirage.choix(12);
            for (unsigned i = 0; i < longueur; ++i)
                texte.append(QChar(tirage.unite()));
            json.valeur(texte);
            return QJsonValue(texte);
        }
        case 5: {
            json.ouvrir_objet();
            const QJsonObject objet = membres(json, profondeur);
            json.fermer_objet();
            return objet;
        }
        default: {
            QJsonArray tableau;
            json.ouvrir_tableau();
            const unsigned nombre = tirage.choix(5);
            for (unsigned i = 0; i < nombre; ++i)
                tableau.append(valeur(json, profondeur + 1));
            json.fermer_tableau();
            return tableau;
        }
        }
    }

    Tirage &tirage;
    std::deque<QByteArray> cles;
};
