-- 0001_initial
CREATE TABLE [domain_domain] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [removalDate] datetime2 NULL, [hostname] nvarchar(255) NOT NULL, [username] nvarchar(256) NOT NULL, [password] nvarchar(256) NOT NULL, [port] int NOT NULL, [security] int NOT NULL, [additionalData] nvarchar(max) NULL, [lastRefresh] datetime2 NULL, [userSearchBase] nvarchar(256) NULL, [usernameAttribute] nvarchar(64) NOT NULL, [groupSearchBase] nvarchar(256) NULL, [groupSearchFilter] nvarchar(256) NOT NULL, [userAttributeFirstName] nvarchar(64) NOT NULL, [userAttributeLastName] nvarchar(64) NOT NULL, [userAttributeEmail] nvarchar(64) NOT NULL, [schema] nvarchar(38) NOT NULL, [minutesBetweenQueries] int NOT NULL);
CREATE UNIQUE INDEX [domain_domain_hostname_uniq] ON [domain_domain] ([hostname]);
CREATE TABLE [domain_domaingroup] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [distinguishedName] nvarchar(384) NOT NULL, [domain_id] int NULL, [name] nvarchar(256) NULL, [deleted] bit NOT NULL);
CREATE INDEX [domain_domaingroup_domain_id_idx] ON [domain_domaingroup] ([domain_id]);
CREATE TABLE [domain_domaingroupenterprisegroup] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [group_id] int NOT NULL, [domaingroup_id] int NOT NULL, [isAdmin] bit NOT NULL, [is_active] bit NOT NULL);
CREATE INDEX [domain_domaingroupenterprisegroup_group_id_idx] ON [domain_domaingroupenterprisegroup] ([group_id]);
CREATE INDEX [domain_domaingroupenterprisegroup_domaingroup_id_idx] ON [domain_domaingroupenterprisegroup] ([domaingroup_id]);
CREATE UNIQUE INDEX [domain_domaingroupenterprisegroup_uniq] ON [domain_domaingroupenterprisegroup] ([group_id], [domaingroup_id]);
CREATE TABLE [domain_domaingrouplistpreferences] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [user_id] int NOT NULL, [name] nvarchar(255) NOT NULL, [sort_field] nvarchar(100) NOT NULL, [results_per_page] int NOT NULL, [show_name] bit NOT NULL, [show_distinguishedName] bit NOT NULL, [show_groups_name] bit NOT NULL, [show_is_active] bit NOT NULL, [name_filter] nvarchar(256) NOT NULL, [distinguishedName_filter] nvarchar(384) NOT NULL, [groups_name_filter] nvarchar(128) NOT NULL);
CREATE INDEX [domain_domaingrouplistpreferences_user_id_idx] ON [domain_domaingrouplistpreferences] ([user_id]);
ALTER TABLE [domain_domaingroup] ADD CONSTRAINT [domain_domaingroup_domain_id_fk] FOREIGN KEY ([domain_id]) REFERENCES [domain_domain] ([id]);
ALTER TABLE [domain_domaingroupenterprisegroup] ADD CONSTRAINT [domain_domaingroupenterprisegroup_group_id_fk] FOREIGN KEY ([group_id]) REFERENCES [organization_enterprisegroup] ([id]);
ALTER TABLE [domain_domaingroupenterprisegroup] ADD CONSTRAINT [domain_domaingroupenterprisegroup_domaingroup_id_fk] FOREIGN KEY ([domaingroup_id]) REFERENCES [domain_domaingroup] ([id]);
ALTER TABLE [domain_domaingrouplistpreferences] ADD CONSTRAINT [domain_domaingrouplistpreferences_user_id_fk] FOREIGN KEY ([user_id]) REFERENCES [organization_enterpriseuser] ([id]);
-- 0002_enterpriseuser_domainassociations
CREATE TABLE [organization_domaingroupmembership] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [user_id] int NOT NULL, [association_id] int NOT NULL);
CREATE INDEX [organization_domaingroupmembership_user_id_idx] ON [organization_domaingroupmembership] ([user_id]);
CREATE INDEX [organization_domaingroupmembership_association_id_idx] ON [organization_domaingroupmembership] ([association_id]);
ALTER TABLE [organization_domaingroupmembership] ADD CONSTRAINT [organization_domaingroupmembership_user_id_fk] FOREIGN KEY ([user_id]) REFERENCES [organization_enterpriseuser] ([id]);
ALTER TABLE [organization_domaingroupmembership] ADD CONSTRAINT [organization_domaingroupmembership_association_id_fk] FOREIGN KEY ([association_id]) REFERENCES [domain_domaingroupenterprisegroup] ([id]);
-- 0003_auto_20160906_1235
ALTER TABLE [domain_domaingroupenterprisegroup] ADD [managedServerPrivilege_id] int NULL;
ALTER TABLE [domain_domaingrouplistpreferences] ADD [show_managedServerPrivilege] bit NULL;
UPDATE [domain_domaingrouplistpreferences] SET [show_managedServerPrivilege] = :p1;
ALTER TABLE [domain_domaingrouplistpreferences] ALTER COLUMN [show_managedServerPrivilege] bit NOT NULL;
-- 0005_domainuser_refresh
CREATE TABLE [domain_domainuser] ([id] int IDENTITY (1, 1) NOT NULL PRIMARY KEY, [username] nvarchar(255) NOT NULL, [domain_id] int NULL, [firstName] nvarchar(30) NULL, [lastName] nvarchar(30) NULL, [email] nvarchar(255) NOT NULL, [distinguishedName] nvarchar(384) NOT NULL, [lastModified] datetime2 NOT NULL);
CREATE INDEX [domain_domainuser_domain_id_idx] ON [domain_domainuser] ([domain_id]);
ALTER TABLE [domain_domain] ADD [lastRefreshDuration] bigint NULL;
ALTER TABLE [domain_domain] ADD [manualRefresh] datetime2 NULL;
ALTER TABLE [domain_domain] ADD [userSearchFilter] nvarchar(256) NULL;
UPDATE [domain_domain] SET [userSearchFilter] = :p1;
ALTER TABLE [domain_domain] ALTER COLUMN [userSearchFilter] nvarchar(256) NOT NULL;
ALTER TABLE [domain_domainuser] ADD CONSTRAINT [domain_domainuser_domain_id_fk] FOREIGN KEY ([domain_id]) REFERENCES [domain_domain] ([id]);
-- 0006_domain_bind_account
ALTER TABLE [domain_domain] ADD [domainName] nvarchar(255) NULL;
UPDATE [domain_domain] SET [domainName] = :p1;
ALTER TABLE [domain_domain] ALTER COLUMN [domainName] nvarchar(255) NOT NULL;
ALTER TABLE [domain_domain] ADD [errorMessage] nvarchar(max) NULL;
UPDATE [domain_domain] SET [errorMessage] = :p1;
ALTER TABLE [domain_domain] ALTER COLUMN [errorMessage] nvarchar(max) NOT NULL;
ALTER TABLE [domain_domain] ADD [servicePrincipalName] nvarchar(256) NULL;
UPDATE [domain_domain] SET [servicePrincipalName] = :p1;
ALTER TABLE [domain_domain] ALTER COLUMN [servicePrincipalName] nvarchar(256) NOT NULL;
ALTER TABLE [domain_domain] ADD [setServicePrincipalName] datetime2 NULL;
-- 0007_domain_update_sequence
ALTER TABLE [domain_domain] ADD [highestCommittedUSN] int NULL;
UPDATE [domain_domain] SET [highestCommittedUSN] = :p1;
ALTER TABLE [domain_domain] ALTER COLUMN [highestCommittedUSN] int NOT NULL;
ALTER TABLE [domain_domain] ADD [invocationId] nvarchar(36) NULL;
-- 0008_domaingroupenterprisegroup_userrole
ALTER TABLE [domain_domaingroupenterprisegroup] ADD [userRole_id] int NULL;
CREATE INDEX [domain_domaingroupenterprisegroup_userRole_id_idx] ON [domain_domaingroupenterprisegroup] ([userRole_id]);
ALTER TABLE [domain_domaingroupenterprisegroup] ADD CONSTRAINT [domain_domaingroupenterprisegroup_userRole_id_fk] FOREIGN KEY ([userRole_id]) REFERENCES [server_userrole] ([id]);
-- 0009_remove_priv_field
ALTER TABLE [domain_domaingroupenterprisegroup] DROP COLUMN [managedServerPrivilege_id];
ALTER TABLE [domain_domaingrouplistpreferences] DROP COLUMN [show_managedServerPrivilege];
ALTER TABLE [domain_domaingrouplistpreferences] ADD [show_userRole] bit NULL;
UPDATE [domain_domaingrouplistpreferences] SET [show_userRole] = :p1;
ALTER TABLE [domain_domaingrouplistpreferences] ALTER COLUMN [show_userRole] bit NOT NULL;
-- 0010_directory_object_identifiers
ALTER TABLE [domain_domaingroup] ADD [uuid] nvarchar(36) NULL;
ALTER TABLE [domain_domainuser] ADD [uuid] nvarchar(36) NULL;
-- 0011_alter_domain_highestcommittedusn
ALTER TABLE [domain_domain] ALTER COLUMN [highestCommittedUSN] bigint NOT NULL;
-- 0013_domain_password_encryptionupdate
-- Data step: no schema text
-- 0014_alter_domain_password
ALTER TABLE [domain_domain] ALTER COLUMN [password] nvarchar(max) NOT NULL;
-- 0015_alter_domain_search_bases
ALTER TABLE [domain_domain] ALTER COLUMN [userSearchBase] nvarchar(1024) NULL;
ALTER TABLE [domain_domain] ALTER COLUMN [groupSearchBase] nvarchar(1024) NULL;
-- 0016_alter_domain_search_filters
ALTER TABLE [domain_domain] ALTER COLUMN [userSearchFilter] nvarchar(max) NOT NULL;
ALTER TABLE [domain_domain] ALTER COLUMN [groupSearchFilter] nvarchar(max) NOT NULL;
-- 0017_domainuser_username_index
CREATE INDEX [domain_domainuser_username_idx] ON [domain_domainuser] ([username]);
