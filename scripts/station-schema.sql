-- Tables of the station network on the "host" database. Texts are kept as
-- the services send them: coordinates, flags and times are text columns, so
-- a value reads back byte for byte. Safe to run again: existing tables are
-- kept as they are.

-- Configuration records: the templates, the data-source list, the Redis
-- address, the switch key, the grading thresholds and one data-source and
-- one computing configuration per configuration id.
CREATE TABLE IF NOT EXISTS sys_config (
  FID varchar(128) NOT NULL,
  fsn varchar(64) NULL,
  FTypeID varchar(64) NULL,
  FAppID varchar(128) NULL,
  FConfig mediumtext NULL,
  fcaption varchar(255) NULL,
  fconfas varchar(32) NULL,
  FConfType varchar(16) NULL,
  PRIMARY KEY (FID)
) DEFAULT CHARSET=utf8mb4;

-- Reference stations, one row per station; outside services name a station
-- by its mount point.
CREATE TABLE IF NOT EXISTS caster_ntripsvr (
  FID varchar(64) NOT NULL,
  FMountPoint varchar(128) NULL,
  FRegion text NULL,
  FConnString text NULL,
  FState varchar(16) NULL,
  FRtcmObsRT varchar(16) NULL,
  FRtcmEphRT varchar(16) NULL,
  FUpPosiFlag varchar(16) NULL,
  FPosiX varchar(64) NULL,
  FPosiY varchar(64) NULL,
  FPosiZ varchar(64) NULL,
  FPosiLat varchar(64) NULL,
  FPosiLng varchar(64) NULL,
  FPosiHeight varchar(64) NULL,
  FPosiQua varchar(16) NULL,
  frinexrt varchar(16) NULL,
  FLastUptime varchar(32) NULL,
  FOffsetWGS84 varchar(255) NULL,
  FOffsetCGCS2000 varchar(255) NULL,
  FOffsetITRF2008 varchar(255) NULL,
  foffsetitrf2014 varchar(255) NULL,
  fantnam varchar(255) NULL,
  fantnamh varchar(255) NULL,
  fdatafmt varchar(255) NULL,
  fntripsvrtype varchar(255) NULL,
  fntripsvrtypeconfig text NULL,
  fsubnet varchar(255) NULL,
  PRIMARY KEY (FID),
  KEY caster_ntripsvr_mountpoint (FMountPoint)
) DEFAULT CHARSET=utf8mb4;

-- The latest monitored value per station and kind.
CREATE TABLE IF NOT EXISTS caster_ntripsvr_monitor (
  fid varchar(64) NULL,
  fsiteid varchar(64) NULL,
  fmountpoint varchar(128) NOT NULL,
  ftype varchar(64) NOT NULL,
  fnavisys varchar(16) NULL,
  fvalue mediumtext NULL,
  flastuptime varchar(32) NULL,
  PRIMARY KEY (fmountpoint, ftype)
) DEFAULT CHARSET=utf8mb4;

-- The latest statistics message of each station.
CREATE TABLE IF NOT EXISTS caster_site_msg (
  id varchar(128) NOT NULL,
  delaysecs varchar(64) NULL,
  rtcm_t varchar(64) NULL,
  sat text NULL,
  recv_t varchar(32) NULL,
  recv_delaysecs bigint NULL,
  snr mediumtext NULL,
  projectid varchar(128) NULL,
  PRIMARY KEY (id)
) DEFAULT CHARSET=utf8mb4;

-- Statistics messages that arrived late, one row each, only ever inserted.
CREATE TABLE IF NOT EXISTS caster_site_msg_history (
  id varchar(128) NULL,
  delaysecs varchar(64) NULL,
  rtcm_t varchar(64) NULL,
  sat text NULL,
  recv_t varchar(32) NULL,
  recv_delaysecs bigint NULL,
  snr mediumtext NULL,
  projectid varchar(128) NULL,
  KEY caster_site_msg_history_id (id)
) DEFAULT CHARSET=utf8mb4;

-- Baselines, one row per line id ("base-rove"), with the latest atmosphere
-- record in the other columns. The line id comes first: a row whose first
-- column is empty counts as absent.
CREATE TABLE IF NOT EXISTS base_line (
  flineid varchar(255) NOT NULL,
  fprojectid varchar(128) NULL,
  fbase varchar(128) NULL,
  frove varchar(128) NULL,
  fsatellites text NULL,
  fstatus text NULL,
  ftime varchar(64) NULL,
  baseline_runing_span varchar(255) NULL,
  main_runing_span varchar(255) NULL,
  sigma varchar(64) NULL,
  CGRE varchar(16) NULL,
  BDS varchar(16) NULL,
  GPS varchar(16) NULL,
  GLO varchar(16) NULL,
  GAL varchar(16) NULL,
  BDS_sat varchar(32) NULL,
  GPS_sat varchar(32) NULL,
  GLO_sat varchar(32) NULL,
  GAL_sat varchar(32) NULL,
  CGRE_sat varchar(32) NULL,
  C_maxslip varchar(64) NULL,
  C_nlfixrate varchar(64) NULL,
  C_reset varchar(64) NULL,
  C_sliprate varchar(64) NULL,
  C_validrate varchar(64) NULL,
  C_wlfixrate varchar(64) NULL,
  G_maxslip varchar(64) NULL,
  G_nlfixrate varchar(64) NULL,
  G_reset varchar(64) NULL,
  G_sliprate varchar(64) NULL,
  G_validrate varchar(64) NULL,
  G_wlfixrate varchar(64) NULL,
  R_maxslip varchar(64) NULL,
  R_nlfixrate varchar(64) NULL,
  R_reset varchar(64) NULL,
  R_sliprate varchar(64) NULL,
  R_validrate varchar(64) NULL,
  R_wlfixrate varchar(64) NULL,
  E_maxslip varchar(64) NULL,
  E_nlfixrate varchar(64) NULL,
  E_reset varchar(64) NULL,
  E_sliprate varchar(64) NULL,
  E_validrate varchar(64) NULL,
  E_wlfixrate varchar(64) NULL,
  PRIMARY KEY (flineid)
) DEFAULT CHARSET=utf8mb4;

-- Every accepted atmosphere record, one row each, only ever inserted.
CREATE TABLE IF NOT EXISTS base_line_history (
  fprojectid varchar(128) NULL,
  flineid varchar(255) NULL,
  fbase varchar(128) NULL,
  frove varchar(128) NULL,
  fsatellites text NULL,
  fstatus text NULL,
  ftime varchar(64) NULL,
  baseline_runing_span varchar(255) NULL,
  main_runing_span varchar(255) NULL,
  sigma varchar(64) NULL,
  CGRE varchar(16) NULL,
  BDS varchar(16) NULL,
  GPS varchar(16) NULL,
  GLO varchar(16) NULL,
  GAL varchar(16) NULL,
  BDS_sat varchar(32) NULL,
  GPS_sat varchar(32) NULL,
  GLO_sat varchar(32) NULL,
  GAL_sat varchar(32) NULL,
  CGRE_sat varchar(32) NULL,
  C_maxslip varchar(64) NULL,
  C_nlfixrate varchar(64) NULL,
  C_reset varchar(64) NULL,
  C_sliprate varchar(64) NULL,
  C_validrate varchar(64) NULL,
  C_wlfixrate varchar(64) NULL,
  G_maxslip varchar(64) NULL,
  G_nlfixrate varchar(64) NULL,
  G_reset varchar(64) NULL,
  G_sliprate varchar(64) NULL,
  G_validrate varchar(64) NULL,
  G_wlfixrate varchar(64) NULL,
  R_maxslip varchar(64) NULL,
  R_nlfixrate varchar(64) NULL,
  R_reset varchar(64) NULL,
  R_sliprate varchar(64) NULL,
  R_validrate varchar(64) NULL,
  R_wlfixrate varchar(64) NULL,
  E_maxslip varchar(64) NULL,
  E_nlfixrate varchar(64) NULL,
  E_reset varchar(64) NULL,
  E_sliprate varchar(64) NULL,
  E_validrate varchar(64) NULL,
  E_wlfixrate varchar(64) NULL,
  KEY base_line_history_lineid (flineid)
) DEFAULT CHARSET=utf8mb4;
