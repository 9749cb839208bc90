-- 0016_camera_alert_id
ALTER TABLE [camera_cameraalert] DROP CONSTRAINT [PK__camera_c__3213E83F1A2B];
ALTER TABLE [camera_cameraalert] ALTER COLUMN [id] bigint NOT NULL;
ALTER TABLE [camera_cameraalert] ADD CONSTRAINT [PK__camera_c__3213E83F1A2B] PRIMARY KEY ([id]);
DBCC CHECKIDENT ('camera_cameraalert', RESEED, 0);
-- 0017_camera_event_id
ALTER TABLE [camera_cameraalert] DROP CONSTRAINT [camera_cameraalert_event_id_fk];
DROP INDEX [camera_cameraalert_event_id_idx] ON [camera_cameraalert];
ALTER TABLE [camera_cameraeventcomment] DROP CONSTRAINT [camera_cameraeventcomment_event_id_fk];
DROP INDEX [camera_cameraeventcomment_event_id_idx] ON [camera_cameraeventcomment];
ALTER TABLE [camera_cameraeventhistory] DROP CONSTRAINT [camera_cameraeventhistory_event_id_fk];
DROP INDEX [camera_cameraeventhistory_event_id_idx] ON [camera_cameraeventhistory];
ALTER TABLE [camera_cameraevent] DROP CONSTRAINT [PK__camera_c__3213E83F5C6D];
ALTER TABLE [camera_cameraalert] ALTER COLUMN [event_id] bigint NOT NULL;
ALTER TABLE [camera_cameraeventcomment] ALTER COLUMN [event_id] bigint NOT NULL;
ALTER TABLE [camera_cameraeventhistory] ALTER COLUMN [event_id] bigint NOT NULL;
ALTER TABLE [camera_cameraevent] ALTER COLUMN [id] bigint NOT NULL;
ALTER TABLE [camera_cameraevent] ADD CONSTRAINT [PK__camera_c__3213E83F5C6D] PRIMARY KEY ([id]);
ALTER TABLE [camera_cameraalert] ADD CONSTRAINT [camera_cameraalert_event_id_fk] FOREIGN KEY ([event_id]) REFERENCES [camera_cameraevent] ([id]);
CREATE INDEX [camera_cameraalert_event_id_idx] ON [camera_cameraalert] ([event_id]);
ALTER TABLE [camera_cameraeventcomment] ADD CONSTRAINT [camera_cameraeventcomment_event_id_fk] FOREIGN KEY ([event_id]) REFERENCES [camera_cameraevent] ([id]);
CREATE INDEX [camera_cameraeventcomment_event_id_idx] ON [camera_cameraeventcomment] ([event_id]);
ALTER TABLE [camera_cameraeventhistory] ADD CONSTRAINT [camera_cameraeventhistory_event_id_fk] FOREIGN KEY ([event_id]) REFERENCES [camera_cameraevent] ([id]);
CREATE INDEX [camera_cameraeventhistory_event_id_idx] ON [camera_cameraeventhistory] ([event_id]);
DBCC CHECKIDENT ('camera_cameraevent', RESEED, 70000);
-- 0028_rename_cameraevent_endTime_ackTime_camera_came_endtime_ff92e2_idx
EXEC sp_rename N'[camera_cameraevent].[camera_cameraevent_endTime_ackTime_idx]', N'camera_came_endTime_ff92e2_idx', N'INDEX';
