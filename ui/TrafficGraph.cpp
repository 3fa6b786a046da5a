// Traffic graph: bars from the bottom edge, the text in the top left corner.
#include "ui/TrafficGraph.h"

#include <QPainter>

#include <algorithm>

// Keeps a sliding window of samples and repaints from it: addSample() appends, trims and schedules
// an update, and paintEvent() derives the scale and text afresh from what is left. The scale
// therefore falls again once a peak leaves the window. rateText() formats both the latest rate and
// the maximum.
TrafficGraph::TrafficGraph(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setToolTip(QStringLiteral("Traffic of this node (both ways, last 3 minutes)"));
}

void TrafficGraph::addSample(double bytesPerSecond) {
    // Negative rates count as zero, so no bar gets a negative height.
    m_samples.push_back(std::max(0.0, bytesPerSecond));
    while (m_samples.size() > size_t(kSamples))
        m_samples.pop_front();
    update();
}

QString TrafficGraph::rateText(double bytesPerSecond) {
    static const char* const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    int unit = 0;
    // 12800 is divided once and gives "12.5 KiB/s"; the limit of 3 keeps larger rates in GiB/s.
    // Plain bytes get no decimals.
    while (bytesPerSecond >= 1024 && unit < 3) {
        bytesPerSecond /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2")
        .arg(bytesPerSecond, 0, 'f', unit == 0 ? 0 : 1)
        .arg(QLatin1String(units[unit]));
}

QSize TrafficGraph::sizeHint() const {
    return QSize(kSamples, fontMetrics().height() * 2);
}

QSize TrafficGraph::minimumSizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("0000.0 KiB/s  max 0000.0 KiB/s")),
                 fontMetrics().height() + 4);
}

void TrafficGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect().adjusted(0, 0, -1, -1);
    painter.fillRect(area, palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(area);
    const double peak =
        m_samples.empty() ? 0.0 : *std::max_element(m_samples.begin(), m_samples.end());
    // Skipped when there are no samples or all are zero, which also avoids dividing by a zero
    // peak.
    if (peak > 0) {
        // Each sample a column of equal width, the newest at the right edge.
        const double step = double(area.width() - 1) / kSamples;
        // A partly filled window leaves its gap on the left. At a widget width of 182 the step is
        // 1 pixel, so 60 samples start 60 pixels before the right edge.
        const double x0 = area.right() - step * double(m_samples.size());
        QColor bar = palette().color(QPalette::Highlight);
        bar.setAlpha(160);
        for (size_t i = 0; i < m_samples.size(); ++i) {
            // The peak fills the height less 2 pixels, leaving the frame visible; adding 0.5
            // rounds to the nearest pixel.
            const int h = int((area.height() - 2) * (m_samples[i] / peak) + 0.5);
            const int left = int(x0 + step * double(i));
            // On a narrow widget the step is below one pixel; each bar still gets at least one.
            const int right = std::max(left + 1, int(x0 + step * double(i + 1)));
            painter.fillRect(QRect(left, area.bottom() - h, right - left, h), bar);
        }
    }
    painter.setPen(palette().color(QPalette::Text));
    const QString text = (m_samples.empty() ? rateText(0) : rateText(m_samples.back())) +
                         (peak > 0 ? QStringLiteral("  max %1").arg(rateText(peak)) : QString());
    painter.drawText(area.adjusted(4, 1, -4, -1), Qt::AlignLeft | Qt::AlignVCenter, text);
}
