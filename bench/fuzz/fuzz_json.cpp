// The JSON writer against QJsonDocument's indented form: the input drives one
// document written both ways (members in the input's order, which the writer
// must sort; texts of any UTF-16 units; numbers of any bits), and the bytes
// must be the same.
#include "exiger.h"
#include "web/json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <deque>
#include <set>

namespace {

class Lecteur
{
public:
    Lecteur(const uint8_t *donnees, size_t taille) : courant(donnees), fin(donnees + taille) {}

    bool vide() const { return courant == fin; }

    uint8_t octet() { return vide() ? 0 : *courant++; }

    template <typename T>
    T brut()
    {
        T valeur{};
        const size_t n = std::min(sizeof(T), size_t(fin - courant));
        std::memcpy(&valeur, courant, n);
        courant += n;
        return valeur;
    }

private:
    const uint8_t *courant;
    const uint8_t *fin;
};

class Document
{
public:
    explicit Document(Lecteur &lecteur) : lecteur(lecteur) {}

    QJsonObject membres(EcrivainJson &json, int profondeur)
    {
        QJsonObject objet;
        std::set<QByteArray> deja;
        const int nombre = lecteur.octet() % 6;
        for (int i = 0; i < nombre && !lecteur.vide(); ++i) {
            // Keys of 1 to 4 characters among a few that sort in telling ways.
            QByteArray cle;
            const int longueur = 1 + lecteur.octet() % 4;
            for (int j = 0; j < longueur; ++j)
                cle.append("ab_zA0"[lecteur.octet() % 6]);
            if (!deja.insert(cle).second)
                continue;
            const QByteArray &gardee = cles.emplace_back(cle);
            json.cle(std::string_view(gardee.constData(), size_t(gardee.size())));
            objet.insert(QString::fromLatin1(cle), valeur(json, profondeur + 1));
        }
        return objet;
    }

private:
    QJsonValue valeur(EcrivainJson &json, int profondeur)
    {
        switch (lecteur.octet() % (profondeur > 6 ? 5 : 7)) {
        case 0: {
            const auto entier = lecteur.brut<qint64>();
            json.valeur(entier);
            return QJsonValue(entier);
        }
        case 1: {
            const auto reel = lecteur.brut<double>();
            json.valeur(reel);
            return QJsonValue(reel);
        }
        case 2: {
            const bool booleen = lecteur.octet() & 1;
            json.valeur(booleen);
            return QJsonValue(booleen);
        }
        case 3:
            json.valeur(nullptr);
            return QJsonValue(QJsonValue::Null);
        case 4: {
            QString texte;
            const int longueur = lecteur.octet() % 16;
            for (int i = 0; i < longueur; ++i)
                texte.append(QChar(lecteur.brut<char16_t>()));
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
            const int nombre = lecteur.octet() % 5;
            for (int i = 0; i < nombre; ++i)
                tableau.append(valeur(json, profondeur + 1));
            json.fermer_tableau();
            return tableau;
        }
        }
    }

    Lecteur &lecteur;
    std::deque<QByteArray> cles;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    Lecteur lecteur(donnees, taille);
    Document document(lecteur);
    EcrivainJson json;
    const QJsonObject objet = document.membres(json, 0);
    EXIGER(json.terminer() == QJsonDocument(objet).toJson(QJsonDocument::Indented));
    return 0;
}
