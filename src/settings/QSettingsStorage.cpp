#include "settings/QSettingsStorage.h"

#include <QSettings>
#include <QVariant>
#include <iostream>

namespace lumivane {

QSettingsStorage::QSettingsStorage()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "vireline", "lumivane")) {
  if (settings_->status() == QSettings::FormatError) {
    reportOnce("cannot parse " + fileName() + "; unreadable settings use their defaults");
  }
}

QSettingsStorage::~QSettingsStorage() = default;

std::string QSettingsStorage::fileName() const { return settings_->fileName().toStdString(); }

std::optional<SettingValue> QSettingsStorage::read(std::string_view key) const {
  QVariant value = settings_->value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  if (!value.isValid()) return std::nullopt;
  switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return static_cast<std::int64_t>(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: return value.toDouble();
    case QMetaType::QString: return value.toString().toStdString();
    default:
      // A list or another shape that a hand-edited file produced cannot be any of our types.
      if (value.canConvert<QString>()) return value.toString().toStdString();
      return std::nullopt;
  }
}

void QSettingsStorage::write(std::string_view key, const SettingValue& value) {
  QString k = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  struct ToVariant {
    QVariant operator()(const std::string& s) const { return QString::fromStdString(s); }
    QVariant operator()(bool b) const { return b; }
    QVariant operator()(std::int64_t i) const { return static_cast<qlonglong>(i); }
    QVariant operator()(double d) const { return d; }
  };
  settings_->setValue(k, std::visit(ToVariant{}, value));
  settings_->sync();
  if (settings_->status() == QSettings::AccessError) {
    reportOnce("cannot write " + fileName() + "; changes last until the program ends");
  }
}

void QSettingsStorage::reportOnce(const std::string& what) {
  if (reported_) return;
  reported_ = true;
  std::cerr << "lumivane: settings: " << what << '\n';
}

}  // namespace lumivane
