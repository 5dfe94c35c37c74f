/*
 * Paints the icon in code with QPainter and gives it either as one pixmap or as a QIcon of several
 * sizes, each size drawn afresh from the same shapes.
 */
#include "ui/app_icon.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace fenbridge {

QPixmap appIconPixmap(int size, QColor badge)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on the 64-unit grid of the SVG.
    p.scale(size / 64.0, size / 64.0);

    // At size 32 the scale is 0.5, so this square from 2 to 62 covers pixels 1 to 31.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(theme::accent));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);

    QPen stroke(Qt::white, 6, Qt::SolidLine, Qt::RoundCap);
    p.setPen(stroke);
    p.drawLine(QPointF(14, 24), QPointF(42, 24));
    p.drawLine(QPointF(50, 40), QPointF(22, 40));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const auto arrowHead = [&p](QPointF from, QPointF tip, QPointF to) {
        QPainterPath head;
        head.moveTo(from);
        head.lineTo(tip);
        head.lineTo(to);
        head.closeSubpath();
        p.drawPath(head);
    };
    arrowHead(QPointF(38, 14), QPointF(50, 24), QPointF(38, 34));
    arrowHead(QPointF(26, 30), QPointF(14, 40), QPointF(26, 50));

    // The ring is 4 wide, half of it outside the radius, so the dot reaches 50 + 12 + 2 = 64, just
    // the grid's edge.
    if (badge.isValid()) {
        p.setBrush(badge);
        p.setPen(QPen(Qt::white, 4));
        p.drawEllipse(QPointF(50, 50), 12, 12);
    }
    return pixmap;
}

QIcon appIcon(QColor badge)
{
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(appIconPixmap(size, badge));
    return icon;
}

} // namespace fenbridge
