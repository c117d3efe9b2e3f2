// The floor of a route: the statements one request of it runs, with the same
// values, replayed directly on the database through QtSql on one connection,
// the same way the service runs them (prepare, bind, execute, read every row).
//
//   plancher <sequences> <repetitions> [<seconds per route>]
//
// <sequences>: blocks, each starting with a line "== <route label>", then one
// line per statement: "Q\t<sql>" for a statement executed directly, or
// "P\t<sql with ?>\t<JSON array of values>" for a prepared one. Prints, per
// block, "<label>\t<p50 ms>\t<p99 ms>" over <repetitions> replays, or fewer
// (at least 20) when a route's replays exceed <seconds per route>.
#include "base_banc.h"
#include "db/connexion.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

namespace {

struct Instruction
{
    bool preparee = false;
    QString sql;
    QVariantList valeurs;
};

struct Sequence
{
    QString route;
    QList<Instruction> instructions;
};

QList<Sequence> lire_sequences(const QString &chemin)
{
    QList<Sequence> sequences;
    QFile fichier(chemin);
    if (!fichier.open(QIODevice::ReadOnly))
        return sequences;
    QTextStream flux(&fichier);
    while (!flux.atEnd()) {
        const QString ligne = flux.readLine();
        if (ligne.startsWith(QLatin1String("== "))) {
            sequences.append({ligne.mid(3), {}});
        } else if (!sequences.isEmpty() && ligne.size() > 2) {
            const QStringList champs = ligne.split(QLatin1Char('\t'));
            Instruction instruction;
            instruction.preparee = champs.value(0) == QLatin1String("P");
            instruction.sql = champs.value(1);
            if (instruction.preparee)
                instruction.valeurs = QJsonDocument::fromJson(champs.value(2).toUtf8()).array().toVariantList();
            sequences.last().instructions.append(instruction);
        }
    }
    return sequences;
}

bool rejouer(const Sequence &sequence)
{
    for (const Instruction &instruction : sequence.instructions) {
        QSqlQuery requete;
        requete.setForwardOnly(true);
        bool ok = false;
        if (instruction.preparee) {
            ok = requete.prepare(instruction.sql);
            for (const QVariant &valeur : instruction.valeurs)
                requete.addBindValue(valeur);
            ok = ok && requete.exec();
        } else {
            ok = requete.exec(instruction.sql);
        }
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", qUtf8Printable(instruction.sql), qUtf8Printable(requete.lastError().text()));
            return false;
        }
        const int colonnes = requete.record().count();
        while (requete.next()) {
            for (int i = 0; i < colonnes; ++i)
                requete.value(i);
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: plancher <sequences> <repetitions> [<seconds per route>]\n");
        return 2;
    }
    const qint64 budgetNs = argc == 4 ? QByteArray(argv[3]).toLongLong() * 1000000000LL : 0;
    const QList<Sequence> sequences = lire_sequences(QString::fromLocal8Bit(argv[1]));
    const int repetitions = std::max(1, QByteArray(argv[2]).toInt());

    const Resultat<ParametresBdd> parametres = lire_parametres_bdd();
    if (!parametres) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(parametres.echec()));
        return 1;
    }
    configurer_connexion_bdd(*parametres);
    {
        QSqlDatabase db = QSqlDatabase::database(QLatin1StringView(QSqlDatabase::defaultConnection), false);
        if (const Resultat<> ouverte = ouvrir_connexion_bdd(db); !ouverte) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(ouverte.echec()));
            return 1;
        }
    }

    for (const Sequence &sequence : sequences) {
        QList<double> durees;
        durees.reserve(repetitions);
        bool ok = rejouer(sequence); // warm-up, and a check that it runs at all
        QElapsedTimer total;
        total.start();
        for (int i = 0; ok && i < repetitions && (budgetNs == 0 || i < 20 || total.nsecsElapsed() < budgetNs); ++i) {
            QElapsedTimer chrono;
            chrono.start();
            ok = rejouer(sequence);
            durees.append(double(chrono.nsecsElapsed()) / 1e6);
        }
        std::printf("%s\t%.3f\t%.3f\n", qUtf8Printable(sequence.route), ok ? centile(durees, 0.5) : -1.0,
                    ok ? centile(durees, 0.99) : -1.0);
        std::fflush(stdout);
    }
    QSqlDatabase::removeDatabase(QLatin1StringView(QSqlDatabase::defaultConnection));
    return 0;
}
