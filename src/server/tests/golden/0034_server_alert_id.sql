ALTER TABLE [server_serveralert] DROP CONSTRAINT [PK_server_serveralert];
ALTER TABLE [server_serveralert] ALTER COLUMN [id] bigint NOT NULL;
ALTER TABLE [server_serveralert] ADD CONSTRAINT [PK_server_serveralert] PRIMARY KEY ([id]);
DBCC CHECKIDENT ('server_serveralert', RESEED, 0);
