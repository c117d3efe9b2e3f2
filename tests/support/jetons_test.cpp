/*
 * Writes the token lines to a file in a temporary directory, has the service load it through
 * TIDEWELL_TOKENS_FILE, and on destruction unsets the variable and reloads access.
 */
#include "jetons_test.h"

#include "acces/jetons.h"

#include <QFile>
#include <sys/stat.h>

JetonsTest::JetonsTest(const QByteArray &lignes)
{
    const QString chemin = dossier_.filePath(QStringLiteral("jetons"));
    QFile fichier(chemin);
    // On any failure the variable stays unset and actifs_ stays false.
    if (!dossier_.isValid() || !fichier.open(QIODevice::WriteOnly) || fichier.write(lignes) != lignes.size())
        return;
    fichier.close();
    // The service refuses a tokens file others may write.
    ::chmod(qPrintable(chemin), 0600);
    qputenv("TIDEWELL_TOKENS_FILE", chemin.toLocal8Bit());
    actifs_ = bool(configurer_acces());
}

JetonsTest::~JetonsTest()
{
    qunsetenv("TIDEWELL_TOKENS_FILE");
    (void)configurer_acces();
}
