/*
 * Builds the INSERT text of one TB_Events row. alarme is evenement with Validite, Alarme_source
 * and Etat_test all set to 1, and every value is spliced in as a plain number by arg.
 */
#include "alarmes_test.h"

namespace alarmes_test {

QString alarme(int typeSource, int id)
{
    return evenement(typeSource, id, 1, 1, 1);
}

QString evenement(int typeSource, int id, int validite, int alarmeSource, int etatTest)
{
    return QStringLiteral("INSERT INTO TB_Events (Type_source, ID_Source, Validite, Alarme_source, Etat_test) "
                          "VALUES (%1, %2, %3, %4, %5)")
        .arg(typeSource).arg(id).arg(validite).arg(alarmeSource).arg(etatTest);
}

} // namespace alarmes_test
