#pragma once

#include "db/connexion.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryFile>
#include <QTimer>
#include <memory>

// The backup producer's part: one archive of the database, written into the
// archive directory under a name the service lists and serves
// (nom_archive_est_valide). mariadb-dump's text goes through gzip into a
// hidden file of the directory, renamed once whole, so that a listing never
// shows a half-written archive. The event loop never waits on it.
class Sauvegarde : public QObject
{
    Q_OBJECT
public:
    Sauvegarde(const ParametresBdd &parametres, const QString &repertoire, QObject *parent = nullptr);
    ~Sauvegarde() override;

    bool en_cours() const { return dump_ != nullptr; }
    // Starts an archive; `terminee` follows, also when it cannot start.
    void lancer();

signals:
    // `texte`: the archive's name, or why there is none.
    void terminee(bool reussie, const QString &texte, qint64 taille);

private:
    void finir(const QString &echec);
    void verifier_fin();

    ParametresBdd parametres_;
    QString repertoire_;
    QString nom_;
    QString cheminPartiel_;
    // The account's password reaches mariadb-dump in an options file only
    // this user reads: never on a command line, which every user sees.
    std::unique_ptr<QTemporaryFile> options_;
    QProcess *dump_ = nullptr;
    QProcess *gzip_ = nullptr;
    QTimer delai_;
};

// A fresh archive name: the machine's 12 hex digits, the UTC date and time
// (yyMMdd_HHmmss) and 16 random hex digits, ending ".sql.gz.enc".
QString nouveau_nom_archive();
