// A small graph of the node's traffic: one bar per sample (bytes per second, both ways
// together) for the last few minutes, newest on the right, scaled to the largest, with the
// latest rate and the scale written over it. Painted by itself; owns its samples.
#pragma once

#include <QWidget>

#include <deque>

class TrafficGraph : public QWidget {
    Q_OBJECT
public:
    // Three minutes of one sample a second.
    static constexpr int kSamples = 180;

    explicit TrafficGraph(QWidget* parent = nullptr);

    void addSample(double bytesPerSecond);
    const std::deque<double>& samples() const { return m_samples; }
    // "0 B/s", "12.5 KiB/s", ...
    static QString rateText(double bytesPerSecond);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::deque<double> m_samples;
};
