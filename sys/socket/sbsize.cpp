// Socket-buffer size accounting.
#include "sys/socket/sbsize.h"

extern "C" int chgsbsize(struct uidinfo *ui, unsigned long *hiwat, unsigned long to, unsigned long limit)
{
    unsigned long total = ui->ui_sbsize - *hiwat + to;
    // With a total of 100 and a limit of 80, going from 40 to 30 passes although 90 still exceeds
    // the limit.
    if (to > *hiwat && total > limit)
        return 0;
    *hiwat = to;
    ui->ui_sbsize = total;
    return 1;
}
