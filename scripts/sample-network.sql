-- A small sample station network for the local run (scripts/run.sh): the two
-- configuration templates, one project P01 served by the data-source
-- configuration C01 with its computing configuration, the Redis address, the
-- grading thresholds, the station switch's key and two stations of P01.
--
-- The caller sets beforehand:
--   @redis_addr  the Redis address of the run, host:port
--   @redis_password  the password of the run's Redis
--   @switch_key  the key that callers of the station switch present
--
-- It goes in only while sys_config is empty, and its stations only while
-- caster_ntripsvr is empty too, all of it or nothing: a second run, or a
-- network the operator has built or cleared since, is left as it is. The one
-- exception is the Redis password: a Redis address that still names the
-- run's Redis gets its password, since the sample Redis of an older run had
-- none and now takes no connection without it.

START TRANSACTION;

SET @empty = (SELECT COUNT(*) = 0 FROM sys_config);
SET @empty_stations = @empty AND (SELECT COUNT(*) = 0 FROM caster_ntripsvr);

INSERT INTO sys_config (FID, fsn, FTypeID, FAppID, FConfig, fcaption, fconfas, FConfType)
SELECT * FROM (
  -- The project template: one processing chain, the one of configuration
  -- C01. Filled and wrapped in "[" "]" it is the JSON array the chain reads.
  SELECT 'EACH_PRO_TEST_CONF' AS FID, '0' AS fsn, 'VRS' AS FTypeID, 'EACH_PRO_TEST_CONF' AS FAppID,
    CONCAT(
      '{"id":"$cmdconfigid$","type":"core.cmd","topic":"$topiccmdconfigid$",',
      '"project":{"id":"$cmdproject$","topic":"$topiccmdproject$","name":"$pro_conf_project$"},',
      '"dc":"$zubdc$","configid":"$configid_pro$",',
      '"obs":{"id":"$configid$","remote":"$remoteaddr$","filter":"$obs_filter$",',
      '"brdc-obs":"$brdc_obs$","brdc-eph":"$brdc_eph$","listen-obs":"$port1$","listen-eph":"$port2$"},',
      '"pack":{"obs":"$topic_pack_obs$","obs-filter":"$topic_pack_obs_filter$","eph":"$topic_pack_eph$"}}'
    ) AS FConfig,
    '项目配置模板' AS fcaption, 'text' AS fconfas, '' AS FConfType
  UNION ALL
  -- The station template: a station's stream chain of three steps, pull,
  -- package and analyse; several of them are joined by "," in one array.
  SELECT 'EACH_SRC_TEST_CONF_ADD', '0', 'VRS', 'EACH_SRC_TEST_CONF_ADD',
    CONCAT(
      '{"id":"$id_pull$","type":"$type1$","conf":{"connstring":"$connstring$","topic":"$topic_pull$"}},',
      '{"id":"$id_pack$","type":"$type2$","conf":{"from":"$topic_pull$","mountpoint":"$mountpoint$",',
      '"obs":"$obsflag$","eph":"$ephflag$","topic-obs":"$topic_pack_obs$","topic-eph":"$topic_pack_eph$"}},',
      '{"id":"$id_rtcm$","type":"$type3$","conf":{"from":"$topic_pull$","mountpoint":"$mountpoint$",',
      '"posi":"$rtcmposiflag$","dc":"$zubdc$","output":"$zuboutput$","project":"$outputpro$"}}'
    ),
    '基站配置模板', 'text', ''
  UNION ALL
  SELECT 'DATA-SRC', '0', 'VRS', 'DATA-SRC',
    '{"list":[{"id":"C01","typeid":"vrs","algid":"C01-ALG","confAs":"json","caption":"示例数据源","region":"P01"}]}',
    '数据源列表', 'json', ''
  UNION ALL
  SELECT 'C01', '0', 'VRS', 'C01', '{"caption":"示例数据源","obs-port":7001,"eph-port":7002}',
    '示例数据源', 'json', '1'
  UNION ALL
  -- The project id of a channel is the text after its last "_".
  SELECT 'C01-ALG', '0', 'VRS', 'C01-ALG',
    '{"api-atom-post-channel":"atom_post_P01","api-line-post-channel":"line_post_P01"}',
    'C01运算配置', 'json', '0'
  UNION ALL
  SELECT 'redis_addr_conf', '0', 'VRS', 'redis_addr_conf', CONCAT('{"addr":"', @redis_addr, '","password":"', @redis_password, '"}'),
    'Redis地址', 'json', ''
  UNION ALL
  SELECT 'BASE-LINE-STATE-CONF', '0', 'VRS', 'BASE-LINE-STATE-CONF',
    '{"good":{"C":8,"G":8,"R":5,"E":5,"CGRE":"8,8,5,5"},"warn":{"C":4,"G":4,"R":2,"E":2,"CGRE":"4,4,2,2"}}',
    '基线分级阈值', 'json', ''
  UNION ALL
  SELECT 'StartOrStop-brdc-obs', '0', 'VRS', 'StartOrStop-brdc-obs', CONCAT('{"key":"', @switch_key, '"}'),
    '基站开关密钥', 'json', ''
) AS sample
WHERE @empty;

-- Two running stations of P01; the latitude, longitude and height are those
-- the service derives from the ECEF position.
INSERT INTO caster_ntripsvr (FID, FMountPoint, FRegion, FConnString, FState, FRtcmObsRT, FRtcmEphRT,
  FUpPosiFlag, FPosiX, FPosiY, FPosiZ, FPosiLat, FPosiLng, FPosiHeight, FPosiQua)
SELECT * FROM (
  SELECT '5A3F0C6E91B24D7788A1C0E1' AS FID, 'STA1' AS FMountPoint, '#P01#' AS FRegion,
    '192.0.2.11:2101/STA1' AS FConnString, '1' AS FState, '1' AS FRtcmObsRT, '1' AS FRtcmEphRT,
    '1' AS FUpPosiFlag, '-2267792.628700' AS FPosiX, '5009357.254700' AS FPosiY, '3220978.736800' AS FPosiZ,
    '30.528300' AS FPosiLat, '114.356800' AS FPosiLng, '41.999960' AS FPosiHeight, '1' AS FPosiQua
  UNION ALL
  SELECT '9D27B4E05F6C4A1390E8B2D4', 'STA2', '#P01#', '192.0.2.12:2101/STA2', '1', '1', '1',
    '1', '-2282685.079000', '5006116.494500', '3215522.663500',
    '30.471200', '114.512000', '38.500000', '1'
) AS sample
WHERE @empty_stations;

UPDATE sys_config SET FConfig = JSON_SET(FConfig, '$.password', @redis_password)
WHERE FID = 'redis_addr_conf' AND JSON_VALID(FConfig) AND JSON_VALUE(FConfig, '$.addr') = @redis_addr
  AND NOT JSON_VALUE(FConfig, '$.password') <=> @redis_password;

COMMIT;
